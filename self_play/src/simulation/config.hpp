#pragma once
// The tuning values of the self-play search, read once per call.
#include <cstdint>

namespace self_play {

// The value the selection gives a child without a visit: 0 (`loss`, what
// the self-play module's searches use), or the mean value of the visited
// children of the same node for the player choosing there (`parent`).
enum class FirstPlay : std::uint8_t { loss, parent };

struct Config {
  std::uint64_t sims_per_move = 0;
  std::uint64_t sample_moves = 0;
  float c_base = 0.0f;
  float c_init = 0.0f;
  float dirichlet_alpha = 0.0f;
  float exploration_fraction = 0.0f;
  // Not one of the module's six values: its searches keep the default.
  FirstPlay first_play = FirstPlay::loss;
};

}  // namespace self_play
