// Search benchmark: whole self-play games with an instant in-process network
// (all logits 0, all values 0.25), seeded per game, on one thread. Prints the
// microseconds per simulation (the thread's CPU time, so that time the
// thread waits for a core on a busy machine does not count) and a digest of every game record (history,
// policies, payoff), so two builds run on the same seeds can be compared for
// speed and for identical results.
//
//   search_bench [games] [sims_per_move] [first_seed]
//
// Output: one line "us_per_sim=<x> sims=<n> digest=<hex>".
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "self_play/src/simulation/game_loop.hpp"
#include "self_play/src/simulation/network.hpp"
#include "self_play/src/simulation/rng.hpp"

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

class InstantNetwork final : public self_play::Network {
 public:
  std::optional<self_play::EvalError> infer(const self_play::Planes&, std::uint8_t,
                                            self_play::NetworkReply& reply) override {
    reply.logits.fill(0.0f);
    reply.logit_count = reply.logits.size();
    reply.values.fill(0.25f);
    reply.value_count = 4;
    return std::nullopt;
  }
};

// FNV-1a over the bytes of trivially copyable values.
struct Digest {
  std::uint64_t h = 1469598103934665603ull;
  template <class T>
  void add(const T& value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int games = argc > 1 ? std::atoi(argv[1]) : 4;
  const std::uint64_t sims = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  const std::uint64_t first_seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  self_play::Config config;
  config.sims_per_move = sims;
  config.sample_moves = 30;
  config.c_base = 19652.0f;
  config.c_init = 1.25f;
  config.dirichlet_alpha = 0.3f;
  config.exploration_fraction = 0.25f;

  InstantNetwork network;
  Digest digest;
  std::uint64_t moves = 0;
  double seconds = 0.0;
  for (int g = 0; g < games; ++g) {
    self_play::Rng rng(first_seed + static_cast<std::uint64_t>(g));
    self_play::GameOptions options;
    options.rng = &rng;
    const double t0 = thread_cpu_seconds();
    auto result = self_play::play_game(config, network, options);
    seconds += thread_cpu_seconds() - t0;
    const auto* record = std::get_if<self_play::TrainingRecord>(&result);
    if (!record) {
      std::fprintf(stderr, "search_bench: game %d failed\n", g);
      return 1;
    }
    moves += record->history.size();
    for (const auto& m : record->history) digest.add(m);
    for (const auto& policy : record->policies) {
      digest.add(policy.size());
      for (const auto& e : policy) digest.add(e);
    }
    digest.add(record->payoff);
  }
  const std::uint64_t simulations = moves * sims;
  std::printf("us_per_sim=%.4f sims=%llu digest=%016llx\n", seconds / static_cast<double>(simulations) * 1e6,
              static_cast<unsigned long long>(simulations), static_cast<unsigned long long>(digest.h));
  return 0;
}
