#pragma once
// Native self-play: many games at once on C++ threads, with no Python at all
// on those threads. Each game thread plays one game at a time; every
// evaluation of its search first asks the evaluation cache of the network it
// uses and, on a miss, writes its planes straight into the thread's float32
// slot of that network's batch exchange and waits there for the reply, which
// the inference server (a Python thread per network) sends.
//
// A game gives each seat a network slot: the search for a move evaluates
// every position of its tree with the network of the seat to move at its
// root. At most `threads` game threads search at once; the others wait for
// their reply or for a turn, so that `in_flight` can exceed the cores.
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
// of its random generator (none: the game thread's own, seeded by the OS).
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
  std::array<float, kSeats> payoff{};
  std::array<std::int32_t, kSeats> score{};
  double seconds = 0.0;
};

// The seed of game `index` in a run seeded with `run_seed`.
std::uint64_t game_seed(std::uint64_t run_seed, std::int64_t index);

struct RunnerCounters {
  std::uint64_t moves = 0;       // moves played, finished games or not
  std::uint64_t requests = 0;    // evaluation requests of the searches
  std::uint64_t cache_hits = 0;  // of them answered by the cache on the game thread
};

// The search turns of a run: at most `turns` game threads search at once. A mutex and a
// condition variable rather than std::counting_semaphore, whose release in GCC 12's
// library skips the wake-up whenever the count was above zero and can leave a waiter
// asleep with a turn free.
class TurnPool {
 public:
  explicit TurnPool(std::ptrdiff_t turns) : free_(turns) {}
  TurnPool(const TurnPool&) = delete;
  TurnPool& operator=(const TurnPool&) = delete;
  void acquire() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    available_.wait(lock, [this] { return free_ > 0; });
    --waiting_;
    --free_;
  }
  void release() {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      ++free_;
      wake = waiting_ > 0;
    }
    if (wake) available_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  std::ptrdiff_t free_;
  std::ptrdiff_t waiting_ = 0;
};

class GameRunner {
 public:
  // One exchange of in_flight slots per network (caches[k] is network k's
  // cache, shared with its server; a disabled cache is never asked).
  // Preconditions: caches not empty, in_flight > 0, threads > 0.
  GameRunner(const self_play::Config& config, std::vector<std::shared_ptr<EvalCache>> caches, std::size_t in_flight,
             std::size_t threads);
  // Stops and joins.
  ~GameRunner();
  GameRunner(const GameRunner&) = delete;
  GameRunner& operator=(const GameRunner&) = delete;

  std::size_t networks() const { return slots_.size(); }
  std::size_t in_flight() const { return in_flight_; }
  Exchange& exchange(std::size_t network) { return *slots_.at(network)->exchange; }
  EvalCache& cache(std::size_t network) { return *slots_.at(network)->cache; }
  std::shared_ptr<Exchange> exchange_ptr(std::size_t network) { return slots_.at(network)->exchange; }

  // Starts the game threads on `orders` (played in order, in_flight at once).
  // With `more`, add() may append games while the run plays, and the game
  // threads wait for them until end_orders(); without, `orders` is the whole
  // run. Throws std::logic_error when called twice, std::invalid_argument
  // when a seat names a network >= networks().
  void start(std::vector<GameOrder> orders, bool more = false);
  // Appends games to a run started with `more`, behind those still waiting,
  // and wakes idle game threads. Throws std::logic_error (nothing is added)
  // before start, after end_orders() and once the run stops.
  void add(std::vector<GameOrder> orders);
  // No game will be added: the game threads leave once the waiting games are
  // played, and done() can become true. Idempotent.
  void end_orders();
  // Waits up to `timeout` for a finished game.
  std::optional<FinishedGame> next_finished(std::chrono::nanoseconds timeout);
  // True once every game thread has left and every finished game was taken
  // (never before end_orders() or stop() for a run started with `more`).
  bool done() const;
  // No new game starts; every game waiting for a reply wakes (its game ends
  // stopped, with `message`); games still waiting for a thread are dropped.
  // Idempotent; the first message stays.
  void stop(const std::string& message);
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  std::string stop_message() const;
  // Waits for every game thread to leave.
  void join();

  RunnerCounters counters() const;

 private:
  struct Slot {
    std::shared_ptr<Exchange> exchange;
    std::shared_ptr<EvalCache> cache;
  };
  class SlotNetwork;
  class StopFlag;

  void game_thread(std::int32_t id);
  FinishedGame play(const GameOrder& order, std::int32_t id);
  std::optional<GameOrder> take_order();
  void check_orders(const std::vector<GameOrder>& orders) const;

  self_play::Config config_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::size_t in_flight_;
  TurnPool turns_;

  mutable std::mutex mutex_;
  std::condition_variable finished_cv_;
  std::condition_variable orders_cv_;  // a game thread waits here for an order
  std::deque<GameOrder> orders_;
  bool more_orders_ = false;           // add() may still append to orders_
  std::deque<FinishedGame> finished_;
  std::size_t threads_running_ = 0;
  std::string stop_message_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  bool started_ = false;

  std::atomic<std::uint64_t> moves_{0};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> cache_hits_{0};
};

}  // namespace runner
