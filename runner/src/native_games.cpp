/*
 * Plays many self-play games on a few threads. Each pipeline thread has a set of seats, and the
 * game in a seat runs on a fiber that yields when a network request cannot be answered at once.
 * When every game of the pipeline is waiting or over, the thread sends the open requests as one
 * batch per network, collects the replies and resumes the games. Orders and finished games pass
 * between threads through queues under mutex_, while a seat's game is touched by its pipeline's
 * thread alone. start() must come before add(), and after stop() the games under way end early but
 * are still reported.
 */
#include "runner/src/native_games.hpp"

#include "runner/src/features.hpp"
#include "runner/src/fiber.hpp"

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

// Each step can be undone (an addition, xor-shifts, products with odd constants), so different
// inputs give different outputs.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Opens game id `id` in an exchange for the length of one game.
class OpenSlot {
 public:
  // The generation that open() returns names this use of the id; requests, replies and the release
  // all have to carry it.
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
  // Depends on the run's seed and the game's index only, so a game gets the same seed whichever
  // thread plays it and in whatever order. The inner mix spreads neighbouring indices such as 7
  // and 8 before they meet the run's seed.
  return splitmix64(run_seed ^ splitmix64(static_cast<std::uint64_t>(index)));
}

// A game of a pipeline: its fiber and, while it waits, its request.
struct GameRunner::Seat {
  // How serve_pending() tells the sleeping fiber what became of its request: ok means that reply
  // is filled, stopped that the exchange was closed, failed that error holds the reason.
  enum class Answer { ok, stopped, failed };
  std::unique_ptr<Fiber> fiber;
  FinishedGame result;
  bool waiting = false;  // a request is out; the fiber waits for its answer
  std::uint32_t network = 0;
  std::uint64_t generation = 0;
  std::uint8_t player = 0;
  // Points at the reply object of the suspended infer_position() call, which stays alive because
  // the fiber cannot go on until the answer is in.
  self_play::NetworkReply* reply = nullptr;
  Answer answer = Answer::ok;
  std::string error;
};

// The figures of one pipeline, written by its thread alone and on a cache line of their own, so
// that counting a request costs the pipelines nothing shared (counters() adds them up).
struct alignas(64) GameRunner::PipelineCounters {
  std::atomic<std::uint64_t> moves{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> cache_hits{0};
  std::atomic<std::uint64_t> direct{0};

  static void bump(std::atomic<std::uint64_t>& counter) {
    // A load and a store instead of an atomic add: enough because one thread writes each counter,
    // and a second writer would lose counts. The atomics are there for counters(), which reads
    // from other threads.
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

struct GameRunner::Pipeline {
  std::size_t index = 0;
  PipelineCounters counters;
  std::vector<std::shared_ptr<Exchange>> exchanges;  // per network; none for a direct one
  // Sized once in the constructor. Fibers and network views keep references to their Seat, so the
  // vector must not grow or shrink while games run.
  std::vector<Seat> seats;
  // Per network, the requests of one round: ids, generations, players.
  std::vector<std::vector<std::int32_t>> ids;
  // The three lists of a network run in parallel: entry j of each belongs to the same request.
  // They are cleared, not freed, between rounds.
  std::vector<std::vector<std::uint64_t>> generations;
  std::vector<std::vector<std::uint8_t>> players;
};

// One game's view of one network: a direct network's answer at once, else the
// cache first, then the pipeline's exchange (the fiber yields until the
// pipeline has the reply). A direct answer costs less than a cache lookup,
// so a direct network never asks its cache.
class GameRunner::SeatNetwork final : public self_play::Network {
 public:
  // id is the game's place among the pipeline's seats and also its slot in each of the pipeline's
  // exchanges, which are created with one slot per seat.
  SeatNetwork(GameRunner& runner, Pipeline& pipeline, std::uint32_t network, std::int32_t id)
      : runner_(runner), counters_(pipeline.counters), seat_(pipeline.seats[static_cast<std::size_t>(id)]),
        network_(network), id_(id), cache_(*runner.caches_[network]), format_(runner.formats_[network]) {
    // Five-plane requests are sent straight from the search's own planes, so only other formats
    // need a buffer.
    if (format_ != kFormatPlanes) request_.resize(input_floats(format_));
    if (!runner.direct_[network]) {
      exchange_ = pipeline.exchanges[network].get();
      // An empty open_ marks a direct network from here on; infer_position() tests it instead of
      // the runner's list.
      open_.emplace(*exchange_, id);
    }
  }

  // The search always asks with the position: a network of a richer format than the five planes
  // needs it.
  std::optional<self_play::EvalError> infer(const self_play::Planes&, std::uint8_t,
                                            self_play::NetworkReply&) override {
    throw std::logic_error("a native game's network is asked with its position");
  }

  std::optional<self_play::EvalError> infer_position(const tarnex::Game& game, const self_play::Planes& planes,
                                                     std::uint8_t player, self_play::NetworkReply& reply) override {
    // Asked before anything is counted or sent, so that a stopped run ends a game at its next
    // evaluation even where the cache or a direct answer would have kept it going.
    if (runner_.stopping()) return stopped();
    PipelineCounters::bump(counters_.requests);
    if (!open_) {
      // Equal logits favour no cell, and each of the kValues entries gets the same share, 1 / 4 =
      // 0.25.
      std::fill_n(reply.logits.begin(), kLogits, 0.0f);
      std::fill_n(reply.values.begin(), kValues, 1.0f / static_cast<float>(kValues));
      reply.logit_count = kLogits;
      reply.value_count = kValues;
      PipelineCounters::bump(counters_.direct);
      return std::nullopt;
    }
    const float* flat = planes[0].data();
    static_assert(sizeof(self_play::Planes) == kPlaneFloats * sizeof(float));
    if (format_ == kFormatRich) {
      write_rich(game, planes, request_.data());
      flat = request_.data();
    }
    // The order of the tests matters: find() reads the key that pack() has just written, and a
    // request that cannot be packed skips the lookup and goes to the network. Nothing is stored in
    // the cache here.
    if (cache_.enabled() && cache_.pack(flat, key_) && cache_.find(key_, reply.logits.data(), reply.values.data())) {
      PipelineCounters::bump(counters_.cache_hits);
      reply.logit_count = kLogits;
      reply.value_count = kValues;
      return std::nullopt;
    }
    try {
      // The request is written into the slot while the fiber still runs; serve_pending() later
      // submits only ids, generations and players.
      std::memcpy(exchange_->request_buffer(id_, open_->generation()), flat,
                  exchange_->request_floats() * sizeof(float));
    } catch (const ExchangeClosed&) {
      return stopped();
    }
    // All of this has to be set before yield(), since serve_pending() reads it while the fiber
    // sleeps. Both run on the same thread, so no lock is needed.
    seat_.waiting = true;
    seat_.network = network_;
    seat_.generation = open_->generation();
    seat_.player = player;
    seat_.reply = &reply;
    // Returns only after serve_pending() has set answer and cleared waiting, and the pipeline has
    // resumed this seat.
    seat_.fiber->yield();
    switch (seat_.answer) {
      case Seat::Answer::ok:
        return std::nullopt;
      case Seat::Answer::stopped:
        return stopped();
      case Seat::Answer::failed:
        break;
    }
    // Thrown on the fiber's stack, out of which no exception may escape; play_order() catches what
    // gets that far and records a failed game.
    throw std::runtime_error(seat_.error);
  }

 private:
  self_play::EvalError stopped() const {
    return self_play::EvalError(runner_.stop_message(), self_play::EvalError::Kind::stop);
  }

  GameRunner& runner_;
  PipelineCounters& counters_;
  Seat& seat_;
  std::uint32_t network_;
  std::int32_t id_;
  EvalCache& cache_;
  int format_;
  std::vector<float> request_;  // the request of a richer format than the five planes
  std::optional<OpenSlot> open_;
  Exchange* exchange_ = nullptr;
  CacheKey key_;
};

GameRunner::GameRunner(const self_play::Config& config, std::vector<std::shared_ptr<EvalCache>> caches,
                       std::size_t in_flight, std::size_t threads, std::vector<bool> direct,
                       std::vector<int> formats)
    : config_(config), direct_(std::move(direct)), formats_(std::move(formats)), in_flight_(in_flight) {
  if (caches.empty()) throw std::invalid_argument("a native run needs at least one network");
  if (in_flight == 0) throw std::invalid_argument("a native run needs at least one game in flight");
  if (threads == 0) throw std::invalid_argument("a native run needs at least one thread");
  // An empty list stands for the default for every network: none answered directly and, below, all
  // of the five-plane format.
  if (direct_.empty()) direct_.assign(caches.size(), false);
  if (direct_.size() != caches.size()) throw std::invalid_argument("direct names each network once");
  if (formats_.empty()) formats_.assign(caches.size(), kFormatPlanes);
  if (formats_.size() != caches.size()) throw std::invalid_argument("formats names each network once");
  for (std::size_t k = 0; k < caches.size(); ++k) {
    const std::size_t floats = input_floats(formats_[k]);
    auto& cache = caches[k];
    // A key is packed from as many values as the cache was built for, so a cache of another size
    // cannot serve this network's requests.
    if (cache && cache->floats() != floats)
      throw std::invalid_argument("the cache of network " + std::to_string(k) + " keys requests of " +
                                  std::to_string(cache->floats()) + " values, its format " +
                                  std::to_string(formats_[k]) + " sends " + std::to_string(floats));
    caches_.push_back(cache ? std::move(cache) : std::make_shared<EvalCache>(0, 1, floats));
  }
  // More threads than games would leave pipelines without a seat, so the smaller number counts.
  const std::size_t n = std::min(threads, in_flight);
  for (std::size_t p = 0; p < n; ++p) {
    auto pipeline = std::make_unique<Pipeline>();
    pipeline->index = p;
    // The first in_flight % n pipelines take one game more: 10 games on 4 threads become 3, 3, 2
    // and 2.
    const std::size_t games = in_flight / n + (p < in_flight % n ? 1 : 0);
    pipeline->seats.resize(games);
    for (std::size_t k = 0; k < caches_.size(); ++k)
      pipeline->exchanges.push_back(direct_[k] ? nullptr
                                               : std::make_shared<Exchange>(games, std::chrono::microseconds(1),
                                                                            input_floats(formats_[k])));
    pipeline->ids.resize(caches_.size());
    pipeline->generations.resize(caches_.size());
    pipeline->players.resize(caches_.size());
    pipelines_.push_back(std::move(pipeline));
  }
}

GameRunner::~GameRunner() {
  // The order matters: join() alone would wait until the games end by themselves, or forever if
  // the orders are never ended. An earlier stop() keeps its message.
  stop("the native run was destroyed");
  join();
}

std::size_t GameRunner::pipeline_games(std::size_t pipeline) const { return pipelines_.at(pipeline)->seats.size(); }

std::shared_ptr<Exchange> GameRunner::exchange_ptr(std::size_t network, std::size_t pipeline) {
  auto exchange = pipelines_.at(pipeline)->exchanges.at(network);
  // Direct networks hold a null in the list, which must not reach a server.
  if (!exchange) throw std::invalid_argument("network " + std::to_string(network) + " is answered directly");
  return exchange;
}

void GameRunner::check_orders(const std::vector<GameOrder>& orders) const {
  // Runs before an order is queued, so one bad order refuses the whole list. The network number of
  // a search-free seat is not looked at, because play_order() never uses it.
  for (const GameOrder& o : orders)
    for (std::size_t seat = 0; seat < kSeats; ++seat)
      if (const std::uint32_t s = o.seats[seat]; !o.search_free[seat] && s >= caches_.size())
        throw std::invalid_argument("game " + std::to_string(o.index) + " names network " + std::to_string(s) +
                                    " of " + std::to_string(caches_.size()));
}

void GameRunner::start(std::vector<GameOrder> orders, bool more) {
  check_orders(orders);
  std::lock_guard lock(mutex_);
  if (started_) throw std::logic_error("a native run starts once");
  started_ = true;
  // A run stopped before its start takes no later orders; its threads still start, find the stop
  // in take_order() and end.
  more_orders_ = more && !stopping();
  orders_.assign(std::make_move_iterator(orders.begin()), std::make_move_iterator(orders.end()));
  // Set to the full number before the first thread exists. A thread that ends at once needs mutex_
  // to count itself out, so it cannot do so before start() is through.
  threads_running_ = pipelines_.size();
  threads_.reserve(pipelines_.size());
  for (auto& pipeline : pipelines_) threads_.emplace_back([this, p = pipeline.get()] { pipeline_thread(*p); });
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
  // Wakes all waiting pipelines, as one call may bring games for several of them.
  orders_cv_.notify_all();
}

void GameRunner::end_orders() {
  {
    std::lock_guard lock(mutex_);
    // Orders already queued are still played; only waiting for further ones ends.
    more_orders_ = false;
  }
  orders_cv_.notify_all();
}

std::optional<GameOrder> GameRunner::take_order(bool wait) {
  std::unique_lock lock(mutex_);
  // Only a pipeline without a running game passes wait = true; any other would hold up its own
  // games here, since they share its thread.
  if (wait) orders_cv_.wait(lock, [&] { return stopping() || !orders_.empty() || !more_orders_; });
  // A stop goes before the queue, so orders not yet begun are left unplayed. After a wait, an
  // empty result means that the run was stopped or that its orders have ended.
  if (stopping() || orders_.empty()) return std::nullopt;
  GameOrder o = std::move(orders_.front());
  orders_.pop_front();
  return o;
}

void GameRunner::finish(FinishedGame&& game) {
  std::lock_guard lock(mutex_);
  finished_.push_back(std::move(game));
  finished_cv_.notify_all();
}

// Works in rounds: fill the free seats, run each game until it waits or ends, serve the waiting
// ones. Even after a stop the loop goes on until no seat is taken, because a fiber must finish
// before it is destroyed.
void GameRunner::pipeline_thread(Pipeline& pipeline) {
  std::size_t active = 0;
  for (;;) {
    // Free seats take the next games; a pipeline with none waits for one.
    for (std::size_t i = 0; i < pipeline.seats.size(); ++i) {
      Seat& seat = pipeline.seats[i];
      if (seat.fiber) continue;
      // Only the first free seat of an idle pipeline can block; once it has an order, active is 1
      // and the other seats take just what is queued.
      auto order = take_order(active == 0);
      // If this seat gets no order, the later ones would not either; the next round asks again.
      if (!order) break;
      const auto id = static_cast<std::int32_t>(i);
      // The last game's result was moved out by finish(), so the seat starts over with a fresh
      // one.
      seat.result = FinishedGame{};
      seat.waiting = false;
      seat.fiber = std::make_unique<Fiber>([this, &seat, &pipeline, id, o = std::move(*order)]() mutable {
        seat.result.index = o.index;
        play_order(o, seat, id, pipeline);
      });
      ++active;
    }
    // With no game active, take_order() has waited and come back empty, so no more orders will
    // come.
    if (active == 0) break;
    // Every game not waiting runs until it waits for a network or ends.
    for (Seat& seat : pipeline.seats) {
      // serve_pending() clears waiting for each request of the round, so this skips only empty
      // seats at first; it matters should a seat ever stay unanswered.
      if (!seat.fiber || seat.waiting) continue;
      seat.fiber->resume();
      if (seat.fiber->finished()) {
        // The fiber goes before the result is handed over, which leaves the seat free for the next
        // round.
        seat.fiber.reset();
        --active;
        finish(std::move(seat.result));
      }
    }
    serve_pending(pipeline);
  }
  std::lock_guard lock(mutex_);
  --threads_running_;
  // next_finished() also waits for the last thread to end, so the count is announced along with
  // the results.
  finished_cv_.notify_all();
}

// Returns once each waiting seat has an answer, good or bad. The pipeline's games therefore go on
// together, at the pace of the slowest reply of the round.
void GameRunner::serve_pending(Pipeline& pipeline) {
  const std::size_t networks = caches_.size();
  for (std::size_t k = 0; k < networks; ++k) {
    pipeline.ids[k].clear();
    pipeline.generations[k].clear();
    pipeline.players[k].clear();
  }
  for (std::size_t i = 0; i < pipeline.seats.size(); ++i) {
    const Seat& seat = pipeline.seats[i];
    if (!seat.fiber || !seat.waiting) continue;
    pipeline.ids[seat.network].push_back(static_cast<std::int32_t>(i));
    pipeline.generations[seat.network].push_back(seat.generation);
    pipeline.players[seat.network].push_back(seat.player);
  }
  auto answer = [&](std::int32_t id, Seat::Answer a, std::string error) {
    Seat& seat = pipeline.seats[static_cast<std::size_t>(id)];
    seat.answer = a;
    seat.error = std::move(error);
    // Clearing waiting is what lets the pipeline resume the seat; a path that left it set would
    // park the game for good.
    seat.waiting = false;
  };
  // Every network's batch goes out before the first wait, so the servers work side by side.
  std::vector<std::uint8_t> sent(networks, 0);
  for (std::size_t k = 0; k < networks; ++k) {
    auto& ids = pipeline.ids[k];
    if (ids.empty()) continue;
    try {
      // A failure here hits the whole batch of this network, so all its games get the same answer;
      // sent stays 0 and the second loop skips them. Other networks are not affected.
      pipeline.exchanges[k]->submit_all(ids.data(), pipeline.generations[k].data(), pipeline.players[k].data(),
                                        ids.size());
      sent[k] = 1;
    } catch (const ExchangeClosed&) {
      for (std::int32_t id : ids) answer(id, Seat::Answer::stopped, {});
    } catch (const std::exception& e) {
      for (std::int32_t id : ids) answer(id, Seat::Answer::failed, e.what());
    }
  }
  for (std::size_t k = 0; k < networks; ++k) {
    if (!sent[k]) continue;
    Exchange& exchange = *pipeline.exchanges[k];
    for (std::size_t j = 0; j < pipeline.ids[k].size(); ++j) {
      const std::int32_t id = pipeline.ids[k][j];
      Seat& seat = pipeline.seats[static_cast<std::size_t>(id)];
      self_play::NetworkReply& reply = *seat.reply;
      try {
        // Writes straight into the reply object of the sleeping fiber. An error now belongs to one
        // request, so the remaining games of the batch still get their replies.
        exchange.receive(id, pipeline.generations[k][j], reply.logits.data(), reply.logits.size(), reply.logit_count,
                         reply.values.data(), reply.values.size(), reply.value_count);
        answer(id, Seat::Answer::ok, {});
      } catch (const ExchangeClosed&) {
        answer(id, Seat::Answer::stopped, {});
      } catch (const std::exception& e) {
        answer(id, Seat::Answer::failed, e.what());
      }
    }
  }
}

// Ends a game's search once the run stops, even between evaluations.
class GameRunner::StopFlag final : public self_play::StopCheck {
 public:
  explicit StopFlag(const GameRunner& runner) : runner_(runner) {}
  std::optional<self_play::EvalError> check() override {
    // stop_message() takes the mutex, so it is called only once the run is stopping; until then a
    // check costs no lock.
    if (!runner_.stopping()) return std::nullopt;
    return self_play::EvalError(runner_.stop_message(), self_play::EvalError::Kind::stop);
  }

 private:
  const GameRunner& runner_;
};

// Body of a seat's fiber: plays one order, then turns the record into flat arrays with one row per
// move. Errors end up in the result instead of leaving the function.
void GameRunner::play_order(const GameOrder& order, Seat& place, std::int32_t id, Pipeline& pipeline) {
  const auto t0 = std::chrono::steady_clock::now();
  FinishedGame& out = place.result;
  out.index = order.index;
  try {
    // An order with a seed gives the game its own fixed random sequence; without one, Rng's
    // default start is used.
    self_play::Rng rng = order.seed ? self_play::Rng(*order.seed) : self_play::Rng();
    // One network view per distinct network of the game's seats.
    std::vector<std::unique_ptr<SeatNetwork>> views(caches_.size());
    self_play::SeatNetworks seats{};
    for (std::size_t seat = 0; seat < kSeats; ++seat) {
      if (order.search_free[seat]) continue;
      const std::uint32_t s = order.seats[seat];
      // Seats of the same network share one view and so one exchange slot. The views are destroyed
      // when the try block is left, also by a throw, which frees the slots before the seat's next
      // game opens them again.
      if (!views[s]) views[s] = std::make_unique<SeatNetwork>(*this, pipeline, s, id);
      seats[seat] = views[s].get();
    }
    StopFlag stop(*this);
    self_play::GameOptions options;
    // options holds bare pointers to rng and stop, which therefore have to live until play_game()
    // returns.
    options.rng = &rng;
    options.stop = &stop;
    options.record_searches = true;
    options.on_move = [&pipeline](const tarnex::Move&, std::size_t) { PipelineCounters::bump(pipeline.counters.moves); };
    for (std::size_t seat = 0; seat < kSeats; ++seat)
      if (const auto kind = order.search_free[seat])
        options.choosers[seat] = [kind = *kind](const tarnex::Game& game, self_play::Rng& r) {
          return search_free_pick(kind, game, r);
        };
    auto result = self_play::play_game(config_, seats, options);
    // An error that play_game() returns is thrown, so that it is recorded in the same place as the
    // exceptions.
    if (auto* error = std::get_if<std::string>(&result)) throw std::runtime_error(*error);
    auto& record = std::get<self_play::TrainingRecord>(result);
    const std::size_t moves = record.history.size();
    out.policies.assign(moves * kLogits, 0.0f);
    out.priors.assign(moves * kLogits, 0.0f);
    // NaN marks a cell whose q is unknown, either no child of the root or a child never visited,
    // and keeps it apart from a real q of 0. Policies and priors can use 0 for absent cells.
    out.q_values.assign(moves * kLogits, std::numeric_limits<float>::quiet_NaN());
    out.root_values.reserve(moves);
    out.root_visits.reserve(moves);
    tarnex::Game replay;
    for (std::size_t m = 0; m < moves; ++m) {
      const tarnex::Move& move = record.history[m];
      out.history.push_back(move.player);
      out.history.push_back(move.cell);
      // Row m starts at m * kLogits: cell 25 of move 3 is element 3 * 400 + 25 = 1225.
      float* row = out.policies.data() + m * kLogits;
      for (const self_play::PolicyEntry& e : record.policies[m]) row[e.cell] = e.fraction;
      const self_play::RootSearch& search = record.searches.at(m);
      out.root_values.push_back(search.value);
      out.root_visits.push_back(static_cast<std::int32_t>(search.visits));
      out.full_search.push_back(search.full ? 1 : 0);
      for (const self_play::ChildSearch& c : search.children) {
        out.priors[m * kLogits + static_cast<std::size_t>(c.cell)] = c.prior;
        if (c.visits > 0) out.q_values[m * kLogits + static_cast<std::size_t>(c.cell)] = c.q;
      }
      // The moves are played again on a fresh game, which supplies the final score and also proves
      // each recorded cell legal; a refused one fails the game.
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
    // Stopping can surface as any kind of error, so whatever fails during a stop is reported as
    // stopped, with the run's message in place of its own.
    out.stopped = stopping();
    out.error = out.stopped ? stop_message() : std::string(e.what());
  } catch (...) {
    out.ok = false;
    out.stopped = stopping();
    out.error = out.stopped ? stop_message() : std::string("the game failed with an unknown error");
  }
  // A throw may come when the arrays are half filled, so a game that is not ok hands over none of
  // its rows.
  if (!out.ok) {
    out.history.clear();
    out.policies.clear();
    out.root_values.clear();
    out.root_visits.clear();
    out.priors.clear();
    out.q_values.clear();
    out.full_search.clear();
  }
  // Wall time from start to end, including the time the fiber slept while other games of the
  // pipeline ran.
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::optional<FinishedGame> GameRunner::next_finished(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // An empty result means either that the time ran out or that all threads have ended with nothing
  // left to hand out; done() tells the two apart.
  finished_cv_.wait_for(lock, timeout, [&] { return !finished_.empty() || threads_running_ == 0; });
  if (finished_.empty()) return std::nullopt;
  FinishedGame g = std::move(finished_.front());
  finished_.pop_front();
  return g;
}

bool GameRunner::done() const {
  std::lock_guard lock(mutex_);
  // started_ keeps a run that has not begun from counting as done, and results not yet collected
  // keep it open.
  return started_ && threads_running_ == 0 && finished_.empty();
}

void GameRunner::stop(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    // The first stop wins: later calls change neither the message nor the exchanges.
    if (stop_.load(std::memory_order_relaxed)) return;
    stop_message_ = message;
    // The message is written before the flag, and both under the mutex that the waits use, so a
    // thread about to wait cannot miss the stop.
    stop_.store(true, std::memory_order_release);
  }
  // Outside the lock. Closing the exchanges ends the waits of pipelines in serve_pending(), which
  // the condition variables below would not reach.
  for (auto& pipeline : pipelines_)
    for (auto& exchange : pipeline->exchanges)
      if (exchange) exchange->close(message);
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
    // The threads are joined without the lock, because each needs mutex_ to count itself out and
    // would otherwise never end. A second call finds an empty list and returns.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

RunnerCounters GameRunner::counters() const {
  RunnerCounters c;
  // Can be called while games run: each number is valid by itself, but they are not read at one
  // instant. requests includes the other two kinds, so 100 requests with 30 cache hits and 20
  // direct answers leave 50 for the exchanges.
  for (const auto& pipeline : pipelines_) {
    const PipelineCounters& p = pipeline->counters;
    c.moves += p.moves.load(std::memory_order_relaxed);
    c.requests += p.requests.load(std::memory_order_relaxed);
    c.cache_hits += p.cache_hits.load(std::memory_order_relaxed);
    c.direct += p.direct.load(std::memory_order_relaxed);
  }
  return c;
}

}  // namespace runner
