#pragma once
// The tuning values of the self-play search, read once per call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

namespace self_play {

// The value the selection gives a child without a visit: 0 (`loss`, what
// the self-play module's searches use), or the mean value of the visited
// children of the same node for the player choosing there (`parent`).
enum class FirstPlay : std::uint8_t { loss, parent };

// How the root spends its simulations: PUCT selection with Dirichlet noise
// (`puct`, what the self-play module's searches do), or Gumbel sampling of
// gumbel_k actions without replacement and sequential halving over them
// (`gumbel`; see search.hpp).
enum class RootRule : std::uint8_t { puct, gumbel };

struct Config {
  std::uint64_t sims_per_move = 0;
  std::uint64_t sample_moves = 0;
  float c_base = 0.0f;
  float c_init = 0.0f;
  float dirichlet_alpha = 0.0f;
  float exploration_fraction = 0.0f;
  // Not one of the module's six values: its searches keep the default.
  FirstPlay first_play = FirstPlay::loss;
  // Neither are these: the module's searches keep the defaults.
  RootRule root = RootRule::puct;
  // The actions a Gumbel root samples (at most the legal ones); at least 1.
  std::uint32_t gumbel_k = 16;
  // Playout cap: the share of moves searched with sims_per_move; the others
  // are searched with fast_sims, without root noise. 1 (or more): every move
  // is a full one and no draw is made.
  float full_search_share = 1.0f;
  std::uint64_t fast_sims = 0;
};

// One of the six values a settings object gives a search: its attribute name
// and the member it goes to.
template <class T>
struct ConfigField {
  const char* name;
  T Config::*member;
};

// The six values, in the order they are read: the self-play module's reader
// (lib/config_reader.cpp) and the native runner's (runner/python) both walk
// this list. first_play and the fields after it are not among them.
inline constexpr std::tuple kConfigFields{
    ConfigField<std::uint64_t>{"sims_per_move", &Config::sims_per_move},
    ConfigField<std::uint64_t>{"sample_moves", &Config::sample_moves},
    ConfigField<float>{"c_base", &Config::c_base},
    ConfigField<float>{"c_init", &Config::c_init},
    ConfigField<float>{"dirichlet_alpha", &Config::dirichlet_alpha},
    ConfigField<float>{"exploration_fraction", &Config::exploration_fraction},
};

inline constexpr std::array kConfigFieldNames =
    std::apply([](const auto&... field) { return std::array{field.name...}; }, kConfigFields);

// Calls f(index, field) for each field in order until one returns false;
// returns whether none did.
template <class F>
bool for_each_config_field(F&& f) {
  return std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        return (f(index++, field) && ...);
      },
      kConfigFields);
}

}  // namespace self_play
