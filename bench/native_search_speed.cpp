// The native search's own cost, for bench/bench_native.py: whole games
// against an instant C++ network, directly or through the native runner's
// exchange, with no Python in the process.
//
//   native_search_speed GAMES THREADS IN_FLIGHT THROUGH_EXCHANGE CACHE_BYTES SEED [NAME=VALUE ...]
//
// THROUGH_EXCHANGE is 0 or 1; each NAME=VALUE sets one of the six search
// settings by its attribute name (sims_per_move=64 c_base=19652 ...). Prints
// "simulations requests seconds cpu_seconds" on one line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <type_traits>

#include "bench/native_bench.hpp"
#include "self_play/src/simulation/config.hpp"

namespace {

// Sets the field called `name` from `text`; false if there is none.
bool set_field(self_play::Config& config, const std::string& name, const std::string& text) {
  return !self_play::for_each_config_field([&](std::size_t, const auto& field) {
    if (name != field.name) return true;
    auto& member = config.*field.member;
    if constexpr (std::is_floating_point_v<std::remove_cvref_t<decltype(member)>>) {
      member = std::stof(text);
    } else {
      member = std::stoull(text);
    }
    return false;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s GAMES THREADS IN_FLIGHT THROUGH_EXCHANGE CACHE_BYTES SEED [NAME=VALUE ...]\n", argv[0]);
    return 2;
  }
  try {
    self_play::Config config;
    for (int i = 7; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto eq = arg.find('=');
      if (eq == std::string::npos || !set_field(config, arg.substr(0, eq), arg.substr(eq + 1))) {
        std::fprintf(stderr, "%s: not a search setting NAME=VALUE: %s\n", argv[0], argv[i]);
        return 2;
      }
    }
    const auto r = runner::search_speed(config, std::stoull(argv[1]), std::stoull(argv[2]), std::stoull(argv[3]),
                                        std::stoi(argv[4]) != 0, std::stoull(argv[5]), std::stoull(argv[6]));
    std::printf("%llu %llu %.9f %.9f\n", static_cast<unsigned long long>(r.simulations),
                static_cast<unsigned long long>(r.requests), r.seconds, r.cpu_seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
