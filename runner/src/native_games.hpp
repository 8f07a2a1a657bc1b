#pragma once
// Native self-play: many games at once on C++ threads, with no Python at all
// on those threads.
//
// Pipelines: the games in flight are shared out over `threads` pipelines,
// each one C++ thread that runs its games as fibers (runner/src/fiber.hpp):
// every game's search is the ordinary blocking one, and when an evaluation
// misses the evaluation cache of the network it uses, the game writes its
// planes into its slot of the pipeline's exchange for that network and
// yields to the pipeline. Once every game of the pipeline waits, the
// pipeline queues all their requests at once (one batch per network), waits
// for the replies (one OS wait per batch, not per request) and resumes the
// games. The inference server of a pipeline and network (a Python thread)
// serves that exchange. A network marked direct (the uniform network) is
// answered on the pipeline's thread, without an exchange, a cache or Python.
//
// A game gives each seat a network slot: the search for a move evaluates
// every position of its tree with the network of the seat to move at its
// root. A game's search uses only its own random generator, so a seeded
// game plays the same whatever pipeline, thread or neighbours it gets.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "self_play/src/simulation/config.hpp"
#include "runner/src/eval_cache.hpp"
#include "runner/src/exchange.hpp"
#include "runner/src/search_free_players.hpp"

namespace runner {

inline constexpr std::size_t kSeats = 4;

// One game to play: the caller's index, a network slot per seat, and the seed
// of its random generator (none: a generator of its own, seeded by the OS).
struct GameOrder {
  std::int64_t index = 0;
  std::array<std::uint32_t, kSeats> seats{};
  std::optional<std::uint64_t> seed;
  // A seat given a search-free player picks its cells with it; its network slot is unused.
  std::array<std::optional<SearchFree>, kSeats> search_free{};
};

// A game as it ended: complete (ok) with its record, or failed or stopped
// with a one-line message.
struct FinishedGame {
  std::int64_t index = 0;
  bool ok = false;
  bool stopped = false;  // ended by stop() rather than by a failure of its own
  std::string error;
  std::vector<std::int32_t> history;  // (player, cell) per move
  std::vector<float> policies;        // 400 visit fractions per move
  // The search roots, per move: the network's value for the mover, the
  // root's visits, 400 priors before noise (0 off the children) and 400 mean
  // values for the mover (NaN for cells without a visited child). A move of a
  // search-free seat: value NaN, 0 visits, priors 0.
  std::vector<float> root_values;
  std::vector<std::int32_t> root_visits;
  std::vector<float> priors;
  std::vector<float> q_values;
  // Per move: 1 for a full search, 0 for a playout cap's cheap one.
  std::vector<std::uint8_t> full_search;
  std::array<float, kSeats> payoff{};
  std::array<std::int32_t, kSeats> score{};
  double seconds = 0.0;
};

// The seed of game `index` in a run seeded with `run_seed`.
std::uint64_t game_seed(std::uint64_t run_seed, std::int64_t index);

struct RunnerCounters {
  std::uint64_t moves = 0;       // moves played, finished games or not
  std::uint64_t requests = 0;    // evaluation requests of the searches
  std::uint64_t cache_hits = 0;  // of them answered by the cache on the game thread (never a direct network's)
  std::uint64_t direct = 0;      // of them answered by a direct network on the game thread
};

class Fiber;

class GameRunner {
 public:
  // in_flight games at once over min(threads, in_flight) pipelines, a
  // network per cache (caches[k] is network k's, shared by every pipeline
  // and with its servers; a disabled cache is never asked). direct[k]: network
  // k is the uniform one (zero logits, 0.25 values), answered without a server
  // and without its cache (empty: none is). formats[k]: the input format of network k (features.hpp;
  // empty: every network takes the five planes); a network of format 2 is sent
  // what the feature builder writes, and its cache must be made for requests of
  // that size. Preconditions: caches not empty, in_flight > 0, threads > 0.
  GameRunner(const self_play::Config& config, std::vector<std::shared_ptr<EvalCache>> caches, std::size_t in_flight,
             std::size_t threads, std::vector<bool> direct = {}, std::vector<int> formats = {});
  // Stops and joins.
  ~GameRunner();
  GameRunner(const GameRunner&) = delete;
  GameRunner& operator=(const GameRunner&) = delete;

  std::size_t networks() const { return caches_.size(); }
  std::size_t pipelines() const { return pipelines_.size(); }
  std::size_t in_flight() const { return in_flight_; }
  // The games pipeline p runs at once.
  std::size_t pipeline_games(std::size_t pipeline) const;
  bool direct(std::size_t network) const { return direct_.at(network); }
  int format(std::size_t network) const { return formats_.at(network); }
  // The exchange of network `network` in pipeline `pipeline` (none for a direct network).
  Exchange& exchange(std::size_t network, std::size_t pipeline = 0) { return *exchange_ptr(network, pipeline); }
  std::shared_ptr<Exchange> exchange_ptr(std::size_t network, std::size_t pipeline = 0);
  EvalCache& cache(std::size_t network) { return *caches_.at(network); }
  std::shared_ptr<EvalCache> cache_ptr(std::size_t network) { return caches_.at(network); }

  // Starts the pipelines on `orders` (played in order, in_flight at once).
  // With `more`, add() may append games while the run plays, and the
  // pipelines wait for them until end_orders(); without, `orders` is the
  // whole run. Throws std::logic_error when called twice,
  // std::invalid_argument when a seat names a network >= networks().
  void start(std::vector<GameOrder> orders, bool more = false);
  // Appends games to a run started with `more`, behind those still waiting,
  // and wakes idle pipelines. Throws std::logic_error (nothing is added)
  // before start, after end_orders() and once the run stops.
  void add(std::vector<GameOrder> orders);
  // No game will be added: the pipelines leave once the waiting games are
  // played, and done() can become true. Idempotent.
  void end_orders();
  // Waits up to `timeout` for a finished game.
  std::optional<FinishedGame> next_finished(std::chrono::nanoseconds timeout);
  // True once every pipeline has left and every finished game was taken
  // (never before end_orders() or stop() for a run started with `more`).
  bool done() const;
  // No new game starts; every game waiting for a reply wakes (its game ends
  // stopped, with `message`); games still waiting for a pipeline are
  // dropped. Idempotent; the first message stays.
  void stop(const std::string& message);
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  std::string stop_message() const;
  // Waits for every pipeline to leave.
  void join();

  RunnerCounters counters() const;

 private:
  struct PipelineCounters;
  struct Pipeline;
  struct Seat;
  class SeatNetwork;
  class StopFlag;

  void pipeline_thread(Pipeline& pipeline);
  // Runs the pending requests of `pipeline` through its exchanges and marks every waiting seat ready.
  void serve_pending(Pipeline& pipeline);
  // A fiber's body: plays order on seat id of pipeline, into the seat's result.
  void play_order(const GameOrder& order, Seat& seat, std::int32_t id, Pipeline& pipeline);
  std::optional<GameOrder> take_order(bool wait);
  void check_orders(const std::vector<GameOrder>& orders) const;
  void finish(FinishedGame&& game);

  self_play::Config config_;
  std::vector<std::shared_ptr<EvalCache>> caches_;
  std::vector<bool> direct_;
  std::vector<int> formats_;
  std::vector<std::unique_ptr<Pipeline>> pipelines_;
  std::size_t in_flight_;

  mutable std::mutex mutex_;
  std::condition_variable finished_cv_;
  std::condition_variable orders_cv_;  // an idle pipeline waits here for an order
  std::deque<GameOrder> orders_;
  bool more_orders_ = false;           // add() may still append to orders_
  std::deque<FinishedGame> finished_;
  std::size_t threads_running_ = 0;
  std::string stop_message_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  bool started_ = false;

};

}  // namespace runner
