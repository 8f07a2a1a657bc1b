/*
 * Hands request planes from game threads to a batching server and replies back, all under one
 * mutex. A request enters through request_buffer() and submit(), or through submit_copy(), waits
 * as an id in queue_, is copied out by take() and is answered by send_replies() for receive() to
 * collect. The slot's state decides which step may come next, and its generation tells one user of
 * an id from the next. The counts of open and taken slots must follow those states exactly,
 * because the server stops gathering by them. Games wait on their own slot's signal, the server on
 * request_arrived_.
 */
#include "batch_exchange.hpp"

#include <algorithm>
#include <cstring>

namespace transport {

Clock::time_point deadline_after(std::chrono::nanoseconds d) {
  // Clamping comes before the addition because a huge duration added to the clock reading would
  // overflow; a negative one gives a deadline of now.
  return Clock::now() + std::clamp(d, std::chrono::nanoseconds::zero(), kMaxWait);
}

BatchExchange::BatchExchange(std::size_t slots) : slots_(slots), requests_(new float[slots * kRequestFloats]()) {
  // At least one slot must exist, also because the range messages print slots_.size() - 1, which
  // would wrap around for zero.
  if (slots == 0) throw std::invalid_argument("a transport needs at least one slot");
}

std::size_t BatchExchange::index_of(std::int32_t id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= slots_.size())
    throw ProtocolError("id " + std::to_string(id) + " is outside 0.." + std::to_string(slots_.size() - 1));
  return static_cast<std::size_t>(id);
}

BatchExchange::Slot& BatchExchange::checked(std::int32_t id, std::uint64_t gen) {
  Slot& slot = slots_[index_of(id)];
  if (!slot.open || slot.generation != gen) throw ProtocolError("id " + std::to_string(id) + " is not open");
  return slot;
}

BatchExchange::Slot& BatchExchange::open_slot(std::int32_t id) {
  Slot& slot = slots_[index_of(id)];
  if (!slot.open) throw ProtocolError("id " + std::to_string(id) + " is not open");
  return slot;
}

void BatchExchange::throw_if_closed() const {
  if (closed_) throw ExchangeClosed(close_message_);
}

// Returns the predicate's final value, so false means the deadline passed with nothing to show.
// The predicate is tested before any sleep and after each wakeup, so an early signal or a spurious
// one does no harm.
template <class Pred>
bool BatchExchange::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::optional<Clock::time_point> deadline, Pred pred) {
  if (!deadline) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_until(lock, *deadline, pred);
}

std::uint64_t BatchExchange::open_generation(std::int32_t id) const {
  std::lock_guard lock(mutex_);
  throw_if_closed();
  const Slot& slot = slots_[index_of(id)];
  if (!slot.open) throw ProtocolError("id " + std::to_string(id) + " is not open");
  return slot.generation;
}

std::uint64_t BatchExchange::open(std::int32_t id) {
  std::lock_guard lock(mutex_);
  throw_if_closed();
  Slot& slot = slots_[index_of(id)];
  if (slot.open) throw ProtocolError("id " + std::to_string(id) + " is already open");
  slot.open = true;
  slot.state = State::idle;
  // Counting up before returning makes the first generation 1, so 0 never names an open slot. The
  // count survives release(), which is what makes an old generation recognisable.
  ++slot.generation;
  ++open_count_;
  return slot.generation;
}

void BatchExchange::release(std::int32_t id, std::uint64_t gen) noexcept {
  std::lock_guard lock(mutex_);
  // Being noexcept, this returns quietly on a bad id or an old generation instead of using the
  // throwing checks. It also skips the closed check, so slots can still be released after close().
  if (id < 0 || static_cast<std::size_t>(id) >= slots_.size()) return;
  Slot& slot = slots_[static_cast<std::size_t>(id)];
  if (!slot.open || slot.generation != gen) return;
  // A queued slot has its id in queue_ exactly once, so the search finds it. Left there, the id
  // would be handed out by take() with nobody waiting for the answer.
  if (slot.state == State::queued) queue_.erase(std::find(queue_.begin(), queue_.end(), id));
  if (slot.state == State::taken) --taken_count_;
  slot.open = false;
  slot.state = State::idle;
  slot.logits.clear();
  slot.values.clear();
  --open_count_;
  // A thread still waiting for this generation's reply must not wait on.
  slot.answered.notify_all();
  // A server gathering for "every open slot" may now have enough.
  request_arrived_.notify_all();
}

float* BatchExchange::request_buffer(std::int32_t id, std::uint64_t gen) {
  std::lock_guard lock(mutex_);
  throw_if_closed();
  Slot& slot = checked(id, gen);
  if (slot.state != State::idle)
    throw ProtocolError("id " + std::to_string(id) + " put a request before reading the reply to its last one");
  // The pointer is used after the lock is gone. That works because the slot stays idle until
  // submit(), and take() reads only the planes of queued slots.
  return requests_.get() + static_cast<std::size_t>(id) * kRequestFloats;
}

void BatchExchange::queue_request(Slot& slot, std::int32_t id) {
  if (slot.state != State::idle)
    throw ProtocolError("id " + std::to_string(id) + " put a request before reading the reply to its last one");
  slot.state = State::queued;
  queue_.push_back(id);
}

void BatchExchange::submit(std::int32_t id, std::uint64_t gen) {
  {
    std::lock_guard lock(mutex_);
    throw_if_closed();
    queue_request(checked(id, gen), id);
  }
  request_arrived_.notify_one();
}

std::uint64_t BatchExchange::submit_copy(std::int32_t id, const float* planes) {
  std::uint64_t gen;
  {
    std::lock_guard lock(mutex_);
    throw_if_closed();
    Slot& slot = open_slot(id);
    // Checked before the copy, since queue_request() would notice an outstanding request only
    // after its planes had been overwritten.
    if (slot.state != State::idle)
      throw ProtocolError("id " + std::to_string(id) + " put a request before reading the reply to its last one");
    std::memcpy(requests_.get() + static_cast<std::size_t>(id) * kRequestFloats, planes,
                kRequestFloats * sizeof(float));
    queue_request(slot, id);
    gen = slot.generation;
  }
  request_arrived_.notify_one();
  return gen;
}

bool BatchExchange::receive(std::int32_t id, std::uint64_t gen, std::vector<float>& logits,
                            std::vector<float>& values, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[index_of(id)];
  // Both parts are needed: after a release the slot is closed under the same generation, and after
  // a reopening it is open under a newer one.
  auto mine = [&] { return slot.open && slot.generation == gen; };
  if (mine() && slot.state == State::answered) {
    // A reply that arrived before a close is still handed out.
  } else {
    throw_if_closed();
    if (!mine()) throw ProtocolError("id " + std::to_string(id) + " is not open");
    if (slot.state == State::idle)
      throw ProtocolError("id " + std::to_string(id) + " waits for a reply without a request");
    if (!wait(lock, slot.answered, deadline, [&] { return closed_ || !mine() || slot.state == State::answered; }))
      return false;
    // Ownership is tested again first, because an answered state seen after waking could belong to
    // a later game on this id.
    if (!mine()) throw ExchangeClosed("id " + std::to_string(id) + " was released while waiting for its reply");
    if (slot.state != State::answered) throw_if_closed();
  }
  // The slot may take its next request from here on. The swaps hand over the reply without
  // copying; whatever the caller's vectors held stays in the slot until the next reply or release
  // overwrites or clears it.
  slot.state = State::idle;
  logits.swap(slot.logits);
  values.swap(slot.values);
  return true;
}

bool BatchExchange::enough_for_batch(std::size_t max_batch) const {
  // Everyone who could still ask is already asking: no reason to wait longer.
  return closed_ || queue_.size() >= max_batch || queue_.size() + taken_count_ >= open_count_;
}

bool BatchExchange::wait_for_request(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  throw_if_closed();
  const bool got = wait(lock, request_arrived_, deadline, [&] { return !queue_.empty() || closed_; });
  throw_if_closed();
  return got;
}

bool BatchExchange::wait_for_batch(std::size_t max_batch, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  throw_if_closed();
  const bool enough = wait(lock, request_arrived_, deadline, [&] { return enough_for_batch(max_batch); });
  throw_if_closed();
  return enough;
}

Batch BatchExchange::take(std::size_t max_batch) {
  std::lock_guard lock(mutex_);
  throw_if_closed();
  // May be 0, as the lock is free between the waiting steps and a release can empty the queue
  // meanwhile.
  const std::size_t n = std::min(max_batch, queue_.size());
  Batch batch;
  batch.ids.reserve(n);
  batch.generations.reserve(n);
  batch.planes.reset(new float[n * kRequestFloats]);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t id = queue_.front();
    queue_.pop_front();
    Slot& slot = slots_[static_cast<std::size_t>(id)];
    slot.state = State::taken;
    std::memcpy(batch.planes.get() + i * kRequestFloats, requests_.get() + static_cast<std::size_t>(id) * kRequestFloats,
                kRequestFloats * sizeof(float));
    batch.ids.push_back(id);
    batch.generations.push_back(slot.generation);
  }
  taken_count_ += n;
  served_ += n;
  return batch;
}

Batch BatchExchange::next_batch(std::size_t max_batch, std::chrono::nanoseconds gather,
                                std::optional<std::chrono::nanoseconds> idle) {
  std::optional<Clock::time_point> idle_deadline;
  if (idle) idle_deadline = deadline_after(*idle);
  if (!wait_for_request(idle_deadline)) return Batch{};
  // The result is ignored on purpose: when the gather time runs out, a partial batch is taken.
  wait_for_batch(max_batch, deadline_after(gather));
  return take(max_batch);
}

void BatchExchange::send_replies(const std::int32_t* ids, const std::uint64_t* generations, std::size_t count,
                                 const float* logits, std::size_t n_logits, const float* values,
                                 std::size_t n_values) {
  std::size_t bad = 0;
  std::string first_bad;
  {
    std::lock_guard lock(mutex_);
    throw_if_closed();
    for (std::size_t i = 0; i < count; ++i) {
      const std::int32_t id = ids[i];
      const std::uint64_t gen = generations[i];
      if (id < 0 || static_cast<std::size_t>(id) >= slots_.size()) {
        if (bad++ == 0)
          first_bad = "reply for id " + std::to_string(id) + " outside 0.." + std::to_string(slots_.size() - 1);
        continue;
      }
      Slot& slot = slots_[static_cast<std::size_t>(id)];
      // With the slot now at generation 7, a reply for 6 is stale, and so is one for 7 once the
      // slot is closed. A reply for 8 is not stale but an error, as that generation was never
      // handed out.
      const bool stale = gen != 0 && (gen < slot.generation || (gen == slot.generation && !slot.open));
      if (stale) continue;  // the game that asked has left; nobody waits for this reply
      // A second row for the same id in one call also ends here, because the first row already
      // moved the slot from taken to answered.
      if (gen != slot.generation || slot.state != State::taken) {
        if (bad++ == 0)
          first_bad = "reply for id " + std::to_string(id) + " (generation " + std::to_string(gen) +
                      ") which has no request being served";
        continue;
      }
      // Row i starts at i * n_logits: with 400 logits per row, row 2 covers floats 800 to 1199.
      slot.logits.assign(logits + i * n_logits, logits + (i + 1) * n_logits);
      slot.values.assign(values + i * n_values, values + (i + 1) * n_values);
      slot.state = State::answered;
      --taken_count_;
      slot.answered.notify_all();
    }
  }
  // Thrown only after the loop and outside the lock, so the good rows are already delivered. Three
  // bad rows give the first one's text plus "2 more rows".
  if (bad == 1) throw ProtocolError(first_bad);
  if (bad > 1) throw ProtocolError(first_bad + " (and " + std::to_string(bad - 1) + " more rows not delivered)");
}

void BatchExchange::close(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    close_message_ = message;
  }
  // The flag was set under the mutex, so a waiter either sees it before sleeping or is asleep and
  // gets this signal. The slots can be walked without the lock because the vector never changes
  // size.
  request_arrived_.notify_all();
  for (Slot& slot : slots_) slot.answered.notify_all();
}

bool BatchExchange::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string BatchExchange::close_message() const {
  std::lock_guard lock(mutex_);
  return close_message_;
}

std::size_t BatchExchange::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::uint64_t BatchExchange::served() const {
  std::lock_guard lock(mutex_);
  return served_;
}

}  // namespace transport
