/*
 * Passes evaluation requests from game threads to a server thread and brings the replies back
 * through fixed slots. A slot's state goes from idle to queued in submit, to taken in next_batch,
 * to answered in send_replies and back to idle in receive. Closing overrides any of these states
 * for good and wakes whoever waits. Generation numbers tie a reply to the opening of the slot that
 * asked, so a reply for a released slot is dropped. Both sides spin briefly before they sleep.
 */
#include "native_exchange.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NATIVE_PAUSE() _mm_pause()
#else
#define NATIVE_PAUSE() ((void)0)
#endif

namespace native {

namespace {

// Pauses between two looks at the clock while a game spins for its reply.
constexpr int kReplySpins = 64;
// How long the server polls before it pays for a sleep on the condition variable.
constexpr auto kServerSpin = std::chrono::microseconds(5);

}  // namespace

NativeExchange::NativeExchange(std::size_t slots, std::chrono::nanoseconds reply_spin)
    : slot_count_(slots), reply_spin_(reply_spin), slots_(new Slot[slots]) {
  // At least one slot also keeps slot_count_ - 1 in slot()'s message from wrapping around.
  if (slots == 0) throw std::invalid_argument("an exchange needs at least one slot");
  queue_.reserve(slots);
}

NativeExchange::Slot& NativeExchange::slot(std::int32_t id) {
  if (id < 0 || static_cast<std::size_t>(id) >= slot_count_)
    throw std::out_of_range("slot " + std::to_string(id) + " is outside 0.." + std::to_string(slot_count_ - 1));
  return slots_[static_cast<std::size_t>(id)];
}

void NativeExchange::throw_if_closed() const {
  if (closed()) throw ExchangeClosed(close_message());
}

// Takes close_mutex_, so it must not be called with that mutex held. close() stores the message
// before it sets the flag, so a thread that saw the flag reads the final text.
std::string NativeExchange::close_message() const {
  std::lock_guard lock(close_mutex_);
  return close_message_;
}

std::uint64_t NativeExchange::open(std::int32_t id) {
  throw_if_closed();
  Slot& s = slot(id);
  if (s.open.load()) throw std::logic_error("slot " + std::to_string(id) + " is already open");
  // Opening and releasing both raise the generation. If open returned 5, release makes it 6 and
  // the next open returns 7, so a late reply marked 5 no longer matches.
  const std::uint64_t generation = s.generation.fetch_add(1) + 1;
  std::uint32_t state = s.state.load();
  // A slot keeps kClosed once the exchange closed.
  while (state != kClosed && !s.state.compare_exchange_weak(state, kIdle)) {
  }
  s.open.store(true);
  open_.fetch_add(1, std::memory_order_acq_rel);
  wake_server();  // a server gathering for "every open slot" counts again
  // Checked again because the exchange may have closed since the first test.
  throw_if_closed();
  return generation;
}

// Does nothing for a bad id or a slot that is not open. The atomic exchange lets one caller
// through per opening, so open_ drops once.
void NativeExchange::release(std::int32_t id) noexcept {
  if (id < 0 || static_cast<std::size_t>(id) >= slot_count_) return;
  Slot& s = slots_[static_cast<std::size_t>(id)];
  if (!s.open.exchange(false)) return;
  s.generation.fetch_add(1);  // a reply still on its way finds another generation
  open_.fetch_sub(1, std::memory_order_acq_rel);
  // Fewer open slots can mean that the requests already queued are enough for a batch.
  wake_server();
}

// The game fills this buffer before submit and must leave it alone until the reply, since
// next_batch copies from it later.
float* NativeExchange::request_buffer(std::int32_t id) { return slot(id).planes; }

void NativeExchange::wake_server() {
  // Pairs with the server's store of server_sleeping_ and its load of queued_.
  if (server_sleeping_.load(std::memory_order_seq_cst)) {
    // Taking the mutex ensures that a server which has just found its condition false is really
    // waiting before the notification is sent.
    std::lock_guard lock(server_mutex_);
    server_cv_.notify_one();
  }
}

void NativeExchange::submit(std::int32_t id, std::uint8_t player) {
  throw_if_closed();
  Slot& s = slot(id);
  // Written before the state change to queued, which publishes it to the server together with the
  // planes.
  s.player = player;
  std::uint32_t expected = kIdle;
  if (!s.state.compare_exchange_strong(expected, kQueued, std::memory_order_acq_rel)) {
    throw_if_closed();
    throw std::logic_error("slot " + std::to_string(id) + " submitted a request before reading its last reply");
  }
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(id);
  }
  // Raised after the id is in the queue, so a server woken by the count finds the request there.
  queued_.fetch_add(1, std::memory_order_seq_cst);
  wake_server();
}

void NativeExchange::receive(std::int32_t id, float* logits, std::size_t& logit_count, float* values,
                             std::size_t& value_count) {
  Slot& s = slot(id);
  std::uint32_t state = s.state.load(std::memory_order_acquire);
  const auto spin_end = std::chrono::steady_clock::now() + reply_spin_;
  for (int i = 0; state != kAnswered && state != kClosed; ++i) {
    // The clock is read once in 64 rounds, at i = 63, 127 and so on, because reading it costs more
    // than a pause. Even a zero reply_spin_ therefore spins through 63 pauses first.
    if (i % kReplySpins == kReplySpins - 1 && std::chrono::steady_clock::now() >= spin_end) break;
    NATIVE_PAUSE();
    state = s.state.load(std::memory_order_acquire);
  }
  while (state != kAnswered && state != kClosed) {
    s.state.wait(state, std::memory_order_acquire);
    state = s.state.load(std::memory_order_acquire);
  }
  if (state == kClosed) throw ExchangeClosed(close_message());
  logit_count = s.logit_count;
  value_count = s.value_count;
  // The counts are passed on as the server gave them, but at most 400 logits and 4 values are
  // copied; a count of 500 still copies 400.
  std::memcpy(logits, s.logits, std::min<std::size_t>(logit_count, 400) * sizeof(float));
  std::memcpy(values, s.values, std::min<std::size_t>(value_count, 4) * sizeof(float));
  std::uint32_t answered = kAnswered;
  s.state.compare_exchange_strong(answered, kIdle, std::memory_order_acq_rel);  // kClosed stays
}

// Removes up to room ids from the front, so the oldest requests are served first and the rest wait
// for the next batch.
void NativeExchange::take_queued(std::vector<std::int32_t>& out, std::size_t room) {
  std::lock_guard lock(queue_mutex_);
  const std::size_t n = std::min(room, queue_.size());
  out.insert(out.end(), queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  queued_.fetch_sub(n, std::memory_order_seq_cst);
}

// Waits for a first request, then up to gather for more. An empty batch means that idle ran out or
// that all the requests taken had been dropped; without idle the first wait has no limit. A closed
// exchange throws. One thread should serve an exchange, as server_sleeping_ is a single flag that
// any waking thread clears.
NativeBatch NativeExchange::next_batch(std::size_t max_batch, std::chrono::nanoseconds gather,
                                       std::optional<std::chrono::nanoseconds> idle) {
  using clock = std::chrono::steady_clock;
  throw_if_closed();
  // Sleeps until pred() or the deadline, after a short spin.
  auto wait_for = [&](auto pred, std::optional<clock::time_point> deadline) {
    const auto spin_end = clock::now() + kServerSpin;
    while (!pred() && clock::now() < spin_end) NATIVE_PAUSE();
    if (pred()) return true;
    std::unique_lock lock(server_mutex_);
    // Set before the predicate is tested again. A submit running at the same moment either sees
    // the flag and notifies, or its raised count is seen here; reversing the two steps could lose
    // a wake-up.
    server_sleeping_.store(true, std::memory_order_seq_cst);
    bool ok;
    if (deadline) {
      ok = server_cv_.wait_until(lock, *deadline, pred);
    } else {
      server_cv_.wait(lock, pred);
      ok = true;
    }
    server_sleeping_.store(false, std::memory_order_seq_cst);
    return ok;
  };
  auto any = [&] { return queued_.load(std::memory_order_seq_cst) > 0 || closed(); };
  std::optional<clock::time_point> idle_deadline;
  if (idle) idle_deadline = clock::now() + *idle;
  if (!wait_for(any, idle_deadline)) return NativeBatch{};
  throw_if_closed();
  // Everyone who could still ask is already asking: no reason to wait longer.
  auto enough = [&] {
    // With max_batch 64 and 5 open slots, the fifth queued request ends the wait at once.
    const std::size_t q = queued_.load(std::memory_order_seq_cst);
    return closed() || q >= max_batch || q >= open_.load(std::memory_order_acquire);
  };
  wait_for(enough, clock::now() + gather);
  throw_if_closed();

  NativeBatch batch;
  batch.ids.reserve(max_batch);
  take_queued(batch.ids, max_batch);
  // Drop requests of slots released since they were queued.
  std::vector<std::int32_t> live;
  live.reserve(batch.ids.size());
  for (std::int32_t id : batch.ids) {
    Slot& s = slots_[static_cast<std::size_t>(id)];
    std::uint32_t expected = kQueued;
    // The state change also filters ids queued twice, as when a slot was released, reopened and
    // submitted again: the first moves it to taken and the second fails.
    if (s.open.load() && s.state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel))
      live.push_back(id);
  }
  batch.ids.swap(live);
  const std::size_t n = batch.ids.size();
  // At least one row is allocated, so planes is a real buffer even for an empty batch.
  batch.planes.reset(new float[std::max<std::size_t>(n, 1) * kRequestFloats]);
  batch.generations.resize(n);
  batch.players.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    Slot& s = slots_[static_cast<std::size_t>(batch.ids[i])];
    std::memcpy(batch.planes.get() + i * kRequestFloats, s.planes, sizeof s.planes);
    // Recorded so that send_replies can tell whether the slot was released in the meantime.
    batch.generations[i] = s.generation;
    batch.players[i] = static_cast<std::int8_t>(s.player);
  }
  served_.fetch_add(n, std::memory_order_relaxed);
  return batch;
}

// Replies are matched one by one, and those with a bad id, a closed slot, an old generation or a
// state other than taken are skipped without an error.
void NativeExchange::send_replies(const std::int32_t* ids, const std::uint64_t* generations, std::size_t count,
                                  const float* logits, std::size_t n_logits, const float* values,
                                  std::size_t n_values) {
  throw_if_closed();
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t id = ids[i];
    if (id < 0 || static_cast<std::size_t>(id) >= slot_count_) continue;
    Slot& s = slots_[static_cast<std::size_t>(id)];
    if (!s.open.load() || s.generation.load() != generations[i] || s.state.load(std::memory_order_acquire) != kTaken)
      continue;
    s.logit_count = static_cast<std::uint32_t>(n_logits);
    s.value_count = static_cast<std::uint32_t>(n_values);
    // Rows in the input are n_logits apart even when that exceeds 400; the limit applies just to
    // what is stored in the slot.
    std::memcpy(s.logits, logits + i * n_logits, std::min<std::size_t>(n_logits, 400) * sizeof(float));
    std::memcpy(s.values, values + i * n_values, std::min<std::size_t>(n_values, 4) * sizeof(float));
    std::uint32_t expected = kTaken;
    // Published after the data is in place. If the exchange closed meanwhile, the change fails and
    // the slot stays closed.
    if (s.state.compare_exchange_strong(expected, kAnswered, std::memory_order_acq_rel)) s.state.notify_one();
  }
}

void NativeExchange::close(const std::string& message) {
  {
    std::lock_guard lock(close_mutex_);
    // The first close wins; later calls keep its message and return.
    if (closed_.load()) return;
    close_message_ = message;
    closed_.store(true, std::memory_order_seq_cst);
  }
  for (std::size_t i = 0; i < slot_count_; ++i) {
    Slot& s = slots_[i];
    // Overwrites whatever state the slot had, so a game sleeping in receive wakes and throws.
    s.state.store(kClosed, std::memory_order_release);
    s.state.notify_all();
  }
  // Held while notifying so that a server about to sleep cannot miss the close.
  std::lock_guard lock(server_mutex_);
  server_cv_.notify_all();
}

}  // namespace native
