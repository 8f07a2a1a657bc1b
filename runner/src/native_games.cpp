#include "runner/src/native_games.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#include "self_play/src/simulation/game_loop.hpp"
#include "tarnex/src/internal_error.hpp"
#include "self_play/src/simulation/network.hpp"
#include "self_play/src/simulation/rng.hpp"
#include "self_play/src/simulation/search.hpp"
#include "self_play/src/simulation/stop_check.hpp"

namespace runner {

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Holds one of the runner's search turns; lets it go while waiting.
class Turn {
 public:
  explicit Turn(TurnPool& turns) : turns_(turns) { take(); }
  ~Turn() { give(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  void take() {
    if (!held_) {
      turns_.acquire();
      held_ = true;
    }
  }
  void give() {
    if (held_) {
      turns_.release();
      held_ = false;
    }
  }

 private:
  TurnPool& turns_;
  bool held_ = false;
};

// Opens game id `id` in an exchange for the length of one game.
class OpenSlot {
 public:
  OpenSlot(Exchange& exchange, std::int32_t id) : exchange_(exchange), id_(id), generation_(exchange.open(id)) {}
  ~OpenSlot() { exchange_.release(id_, generation_); }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;
  std::uint64_t generation() const { return generation_; }

 private:
  Exchange& exchange_;
  std::int32_t id_;
  std::uint64_t generation_;
};

}  // namespace

std::uint64_t game_seed(std::uint64_t run_seed, std::int64_t index) {
  return splitmix64(run_seed ^ splitmix64(static_cast<std::uint64_t>(index)));
}

// One game thread's view of one network: the cache first, then the slot.
class GameRunner::SlotNetwork final : public self_play::Network {
 public:
  SlotNetwork(GameRunner& runner, Slot& slot, std::int32_t id, Turn& turn)
      : runner_(runner), slot_(slot), id_(id), open_(*slot.exchange, id), turn_(turn) {}

  std::optional<self_play::EvalError> infer(const self_play::Planes& planes, std::uint8_t player,
                                            self_play::NetworkReply& reply) override {
    if (runner_.stopping()) return stopped();
    runner_.requests_.fetch_add(1, std::memory_order_relaxed);
    const float* flat = planes[0].data();
    static_assert(sizeof(self_play::Planes) == kPlaneFloats * sizeof(float));
    EvalCache& cache = *slot_.cache;
    if (cache.enabled() && pack_planes(flat, key_) && cache.find(key_, reply.logits.data(), reply.values.data())) {
      runner_.cache_hits_.fetch_add(1, std::memory_order_relaxed);
      reply.logit_count = kLogits;
      reply.value_count = kValues;
      return std::nullopt;
    }
    Exchange& exchange = *slot_.exchange;
    try {
      const std::uint64_t gen = open_.generation();
      std::memcpy(exchange.request_buffer(id_, gen), flat, kPlaneFloats * sizeof(float));
      exchange.submit(id_, gen, player);
      turn_.give();
      exchange.receive(id_, gen, reply.logits.data(), reply.logits.size(), reply.logit_count, reply.values.data(),
                       reply.values.size(), reply.value_count);
    } catch (const ExchangeClosed&) {
      turn_.take();
      return stopped();
    } catch (...) {
      turn_.take();
      throw;
    }
    turn_.take();
    return std::nullopt;
  }

 private:
  self_play::EvalError stopped() const {
    return self_play::EvalError(runner_.stop_message(), self_play::EvalError::Kind::stop);
  }

  GameRunner& runner_;
  Slot& slot_;
  std::int32_t id_;
  OpenSlot open_;
  Turn& turn_;
  CacheKey key_;
};

GameRunner::GameRunner(const self_play::Config& config, std::vector<std::shared_ptr<EvalCache>> caches,
                       std::size_t in_flight, std::size_t threads)
    : config_(config), in_flight_(in_flight), turns_(static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(threads, 1, 4096))) {
  if (caches.empty()) throw std::invalid_argument("a native run needs at least one network");
  if (in_flight == 0) throw std::invalid_argument("a native run needs at least one game in flight");
  for (auto& cache : caches) {
    auto slot = std::make_unique<Slot>();
    slot->exchange = std::make_shared<Exchange>(in_flight);
    slot->cache = cache ? std::move(cache) : std::make_shared<EvalCache>(0);
    slots_.push_back(std::move(slot));
  }
}

GameRunner::~GameRunner() {
  stop("the native run was destroyed");
  join();
}

void GameRunner::check_orders(const std::vector<GameOrder>& orders) const {
  for (const GameOrder& o : orders)
    for (std::size_t seat = 0; seat < kSeats; ++seat)
      if (const std::uint32_t s = o.seats[seat]; !o.search_free[seat] && s >= slots_.size())
        throw std::invalid_argument("game " + std::to_string(o.index) + " names network " + std::to_string(s) +
                                    " of " + std::to_string(slots_.size()));
}

void GameRunner::start(std::vector<GameOrder> orders, bool more) {
  check_orders(orders);
  std::lock_guard lock(mutex_);
  if (started_) throw std::logic_error("a native run starts once");
  started_ = true;
  more_orders_ = more && !stopping();
  // A run that takes more games keeps every thread: the games come later.
  const std::size_t n = more ? in_flight_ : std::min(in_flight_, std::max<std::size_t>(orders.size(), 1));
  orders_.assign(std::make_move_iterator(orders.begin()), std::make_move_iterator(orders.end()));
  threads_running_ = n;
  threads_.reserve(n);
  for (std::size_t t = 0; t < n; ++t) threads_.emplace_back([this, t] { game_thread(static_cast<std::int32_t>(t)); });
}

void GameRunner::add(std::vector<GameOrder> orders) {
  check_orders(orders);
  {
    std::lock_guard lock(mutex_);
    if (!started_) throw std::logic_error("games are added to a native run once it has started");
    if (stopping()) throw std::logic_error("the native run was stopped (" + stop_message_ + "): it takes no more games");
    if (!more_orders_) throw std::logic_error("the native run takes no more games: its orders have ended");
    orders_.insert(orders_.end(), std::make_move_iterator(orders.begin()), std::make_move_iterator(orders.end()));
  }
  orders_cv_.notify_all();
}

void GameRunner::end_orders() {
  {
    std::lock_guard lock(mutex_);
    more_orders_ = false;
  }
  orders_cv_.notify_all();
}

std::optional<GameOrder> GameRunner::take_order() {
  std::unique_lock lock(mutex_);
  orders_cv_.wait(lock, [&] { return stopping() || !orders_.empty() || !more_orders_; });
  if (stopping() || orders_.empty()) return std::nullopt;
  GameOrder o = std::move(orders_.front());
  orders_.pop_front();
  return o;
}

void GameRunner::game_thread(std::int32_t id) {
  while (auto order = take_order()) {
    FinishedGame result = play(*order, id);
    std::lock_guard lock(mutex_);
    finished_.push_back(std::move(result));
    finished_cv_.notify_all();
  }
  std::lock_guard lock(mutex_);
  --threads_running_;
  finished_cv_.notify_all();
}

// Ends a game's search once the run stops, even between evaluations.
class GameRunner::StopFlag final : public self_play::StopCheck {
 public:
  explicit StopFlag(const GameRunner& runner) : runner_(runner) {}
  std::optional<self_play::EvalError> check() override {
    if (!runner_.stopping()) return std::nullopt;
    return self_play::EvalError(runner_.stop_message(), self_play::EvalError::Kind::stop);
  }

 private:
  const GameRunner& runner_;
};

FinishedGame GameRunner::play(const GameOrder& order, std::int32_t id) {
  const auto t0 = std::chrono::steady_clock::now();
  FinishedGame out;
  out.index = order.index;
  try {
    self_play::Rng rng = order.seed ? self_play::Rng(*order.seed) : self_play::Rng();
    Turn turn(turns_);
    // One network view per distinct slot of the game's seats.
    std::vector<std::unique_ptr<SlotNetwork>> views(slots_.size());
    self_play::SeatNetworks seats{};
    for (std::size_t seat = 0; seat < kSeats; ++seat) {
      if (order.search_free[seat]) continue;
      const std::uint32_t s = order.seats[seat];
      if (!views[s]) views[s] = std::make_unique<SlotNetwork>(*this, *slots_[s], id, turn);
      seats[seat] = views[s].get();
    }
    StopFlag stop(*this);
    self_play::GameOptions options;
    options.rng = &rng;
    options.stop = &stop;
    options.record_searches = true;
    options.on_move = [this](const tarnex::Move&, std::size_t) { moves_.fetch_add(1, std::memory_order_relaxed); };
    for (std::size_t seat = 0; seat < kSeats; ++seat)
      if (const auto kind = order.search_free[seat])
        options.choosers[seat] = [kind = *kind](const tarnex::Game& game, self_play::Rng& r) {
          return search_free_pick(kind, game, r);
        };
    auto result = self_play::play_game(config_, seats, options);
    if (auto* error = std::get_if<std::string>(&result)) throw std::runtime_error(*error);
    auto& record = std::get<self_play::TrainingRecord>(result);
    const std::size_t moves = record.history.size();
    out.policies.assign(moves * kLogits, 0.0f);
    out.priors.assign(moves * kLogits, 0.0f);
    out.q_values.assign(moves * kLogits, std::numeric_limits<float>::quiet_NaN());
    out.root_values.reserve(moves);
    out.root_visits.reserve(moves);
    tarnex::Game replay;
    for (std::size_t m = 0; m < moves; ++m) {
      const tarnex::Move& move = record.history[m];
      out.history.push_back(move.player);
      out.history.push_back(move.cell);
      float* row = out.policies.data() + m * kLogits;
      for (const self_play::PolicyEntry& e : record.policies[m]) row[e.cell] = e.fraction;
      const self_play::RootSearch& search = record.searches.at(m);
      out.root_values.push_back(search.value);
      out.root_visits.push_back(static_cast<std::int32_t>(search.visits));
      for (const self_play::ChildSearch& c : search.children) {
        out.priors[m * kLogits + static_cast<std::size_t>(c.cell)] = c.prior;
        if (c.visits > 0) out.q_values[m * kLogits + static_cast<std::size_t>(c.cell)] = c.q;
      }
      if (replay.apply(static_cast<std::uint64_t>(move.cell)) != tarnex::ApplyStatus::Ok)
        throw tarnex::InternalError("the search played an illegal cell " + std::to_string(move.cell));
    }
    out.payoff = record.payoff;
    out.score = replay.get_score();
    out.ok = true;
  } catch (const self_play::GameStopped& stopped) {
    out.ok = false;
    out.stopped = true;
    out.error = stopped.error().debug_text();
  } catch (const std::exception& e) {
    out.ok = false;
    out.stopped = stopping();
    out.error = out.stopped ? stop_message() : std::string(e.what());
  }
  if (!out.ok) {
    out.history.clear();
    out.policies.clear();
    out.root_values.clear();
    out.root_visits.clear();
    out.priors.clear();
    out.q_values.clear();
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

std::optional<FinishedGame> GameRunner::next_finished(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  finished_cv_.wait_for(lock, timeout, [&] { return !finished_.empty() || threads_running_ == 0; });
  if (finished_.empty()) return std::nullopt;
  FinishedGame g = std::move(finished_.front());
  finished_.pop_front();
  return g;
}

bool GameRunner::done() const {
  std::lock_guard lock(mutex_);
  return started_ && threads_running_ == 0 && finished_.empty();
}

void GameRunner::stop(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    if (stop_.load(std::memory_order_relaxed)) return;
    stop_message_ = message;
    stop_.store(true, std::memory_order_release);
  }
  for (auto& slot : slots_) slot->exchange->close(message);
  orders_cv_.notify_all();
  finished_cv_.notify_all();
}

std::string GameRunner::stop_message() const {
  std::lock_guard lock(mutex_);
  return stop_message_;
}

void GameRunner::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

RunnerCounters GameRunner::counters() const {
  RunnerCounters c;
  c.moves = moves_.load(std::memory_order_relaxed);
  c.requests = requests_.load(std::memory_order_relaxed);
  c.cache_hits = cache_hits_.load(std::memory_order_relaxed);
  return c;
}

}  // namespace runner
