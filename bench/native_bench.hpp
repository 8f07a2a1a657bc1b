#pragma once
// The search's own cost, for benchmarks: whole games against an instant
// network (zero logits, every value 0.25), with no Python anywhere.
#include <cstddef>
#include <cstdint>

#include "self_play/src/simulation/config.hpp"

namespace runner {

struct SpeedResult {
  std::uint64_t simulations = 0;  // sims_per_move per move played
  std::uint64_t requests = 0;     // evaluation requests (cache hits included)
  double seconds = 0.0;           // wall time
  double cpu_seconds = 0.0;       // CPU time of the whole process over that wall time
};

// Plays `games` games on `threads` threads. Directly: each search calls the
// instant network. Through the exchange: the games run in a GameRunner
// (in_flight games at once, `threads` searching, a cache of cache_bytes) and
// one C++ server thread answers the batches through the cache. Game i is seeded with game_seed(seed, i).
SpeedResult search_speed(const self_play::Config& config, std::size_t games, std::size_t threads,
                         std::size_t in_flight, bool through_exchange, std::size_t cache_bytes, std::uint64_t seed);

}  // namespace runner
