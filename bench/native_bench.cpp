/*
 * Measures whole self-play games while the network's answers cost almost nothing, so the time left
 * is that of the search and its plumbing. In direct mode, worker threads take game numbers from a
 * shared counter and each calls its own instant network. In exchange mode, a GameRunner plays the
 * games and one server thread per pipeline answers their batches through the cache. Both modes
 * fill the same result, with simulations derived from the number of moves.
 */
#include "bench/native_bench.hpp"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "self_play/src/simulation/game_loop.hpp"
#include "runner/src/native_games.hpp"
#include "self_play/src/simulation/network.hpp"
#include "self_play/src/simulation/rng.hpp"
#include "self_play/src/simulation/search.hpp"

namespace runner {

namespace {

// Covers all threads of the process, so with several busy threads it can grow faster than wall
// time.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Gives the same answer to every request and counts the requests. The counter is a plain integer,
// so each thread needs its own instance.
class InstantNetwork final : public self_play::Network {
 public:
  std::optional<self_play::EvalError> infer(const self_play::Planes&, std::uint8_t,
                                            self_play::NetworkReply& reply) override {
    ++requests;
    reply.logits.fill(0.0f);
    reply.logit_count = kLogits;
    reply.values.fill(0.25f);
    reply.value_count = kValues;
    return std::nullopt;
  }
  std::uint64_t requests = 0;
};

// Plays one game against `network` as the runner does; returns the moves.
std::uint64_t play_direct(const self_play::Config& config, self_play::Network& network, self_play::Rng& rng) {
  self_play::GameOptions options;
  options.rng = &rng;
  auto result = self_play::play_game(config, network, options);
  // A game that ends without a training record contributes 0 moves, though its requests still
  // count.
  if (auto* record = std::get_if<self_play::TrainingRecord>(&result)) return record->history.size();
  return 0;
}

}  // namespace

SpeedResult search_speed(const self_play::Config& config, std::size_t games, std::size_t threads,
                         std::size_t in_flight, bool through_exchange, std::size_t cache_bytes, std::uint64_t seed) {
  SpeedResult result;
  // Zero threads or zero games in flight would let nothing run, so both are raised to at least 1.
  threads = std::max<std::size_t>(threads, 1);
  in_flight = std::max<std::size_t>(in_flight, 1);
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = process_cpu_seconds();
  std::uint64_t moves = 0;
  if (!through_exchange) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> total_moves{0}, total_requests{0};
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        InstantNetwork network;
        // fetch_add hands out each game number once. With 3 games and 2 threads, the numbers 0, 1
        // and 2 are played, and drawing 3 or 4 ends a thread. The seed depends on the game number,
        // not on the thread that plays it.
        for (std::size_t i; (i = next.fetch_add(1)) < games;) {
          self_play::Rng rng(game_seed(seed, static_cast<std::int64_t>(i)));
          total_moves += play_direct(config, network, rng);
        }
        total_requests += network.requests;
      });
    }
    // The totals are read after the join, when every worker has added its request count.
    for (auto& t : pool) t.join();
    moves = total_moves;
    result.requests = total_requests;
  } else {
    GameRunner runner(config, {std::make_shared<EvalCache>(cache_bytes)}, in_flight, threads);
    std::atomic<bool> serving{true};
    // A server per pipeline, as the Python servers: through the cache, then the "network".
    std::vector<std::thread> servers;
    for (std::size_t p = 0; p < runner.pipelines(); ++p)
      servers.emplace_back([&, p] {
        Exchange& ex = runner.exchange(0, p);
        EvalCache& cache = runner.cache(0);
        std::vector<float> logits, values, net_logits, net_values;
        try {
          while (serving.load()) {
            // The idle limit of 50 ms lets the loop look at serving again even when no requests
            // arrive.
            auto batch = ex.next_batch(in_flight, std::chrono::microseconds(50), std::chrono::milliseconds(50));
            const std::size_t n = batch.ids.size();
            if (n == 0) continue;
            logits.assign(n * kLogits, 0.0f);
            values.assign(n * kValues, 0.0f);
            const BatchPlan plan = plan_batch(cache, batch.planes.get(), n, logits.data(), values.data());
            net_logits.assign(plan.need.size() * kLogits, 0.0f);
            // The same 0.25 values and zero logits as InstantNetwork, so both modes search against
            // equal answers.
            net_values.assign(plan.need.size() * kValues, 0.25f);
            complete_batch(cache, plan, net_logits.data(), net_values.data(), logits.data(), values.data());
            // The generations go back with the ids so that each reply can be matched to the
            // request it was made for.
            ex.send_replies(batch.ids.data(), batch.generations.data(), n, logits.data(), kLogits, values.data(),
                            kValues);
          }
        } catch (const ExchangeClosed&) {
        }
      });
    std::vector<GameOrder> orders;
    for (std::size_t i = 0; i < games; ++i)
      orders.push_back(GameOrder{static_cast<std::int64_t>(i), {0, 0, 0, 0}, game_seed(seed, static_cast<std::int64_t>(i))});
    runner.start(std::move(orders));
    while (!runner.done()) {
      // The 100 ms limit makes the loop test done() regularly. A move takes two entries in this
      // history, hence the halving: 120 entries are 60 moves.
      if (auto g = runner.next_finished(std::chrono::milliseconds(100))) moves += g->history.size() / 2;
    }
    // The flag is cleared and the runner stopped before the servers are joined, so a server leaves
    // either through its loop test or through ExchangeClosed.
    serving = false;
    runner.stop("the benchmark is over");
    for (auto& server : servers) server.join();
    runner.join();
    result.requests = runner.counters().requests;
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  result.cpu_seconds = process_cpu_seconds() - cpu0;
  // Derived, not counted: 100 moves at 64 simulations per move give 6400.
  result.simulations = moves * config.sims_per_move;
  return result;
}

}  // namespace runner
