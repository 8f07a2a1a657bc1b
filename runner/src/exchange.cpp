/*
 * Carries evaluation requests from game threads to a server and the replies back, through a fixed
 * array of slots. A slot's atomic word holds its state, open and closed bits and a tag of its
 * generation; the state runs from idle to queued, taken, answered and back to idle. A game opens a
 * slot, fills its buffer, submits and receives, while the server gathers a batch, takes it and
 * sends replies carrying the same ids and generations. Opening, releasing, queueing and taking
 * happen under the queue's lock; replies, their reading and closing change the word atomically
 * without it. The counts of open, queued and taken slots tell the server when waiting longer is
 * pointless.
 */
#include "runner/src/exchange.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RUNNER_PAUSE() _mm_pause()
#else
#define RUNNER_PAUSE() ((void)0)
#endif

namespace runner {

namespace {

// Pauses between two looks at the clock while a game spins for its reply.
constexpr int kReplySpins = 64;
// Yields of the core after the spin, before a game sleeps for its reply.
constexpr int kReplyYields = 4;
// How long the server spins for a request before it sleeps.
constexpr auto kServerSpin = std::chrono::microseconds(5);

// The kernel compares and sleeps on a bare 32-bit word, so the atomic must be exactly that, with
// no extra storage and no hidden lock.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while word holds `expected`, until woken or the deadline passes
// (spurious returns are fine: callers look again).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::optional<Clock::time_point> deadline) {
#if defined(__linux__)
  timespec rel{};
  timespec* timeout = nullptr;
  if (deadline) {
    // FUTEX_WAIT takes a relative timeout, so the time left is computed anew for each call: 2.5 s
    // left becomes tv_sec 2 and tv_nsec 500,000,000.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return;
    rel.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    rel.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    timeout = &rel;
  }
  // The kernel sleeps only if the word still equals expected, so a change made after the caller's
  // load ends the call at once. The result is ignored because callers read the word again whatever
  // the reason for returning.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
#else
  // Without futexes: poll.
  (void)expected;
  (void)deadline;
  std::this_thread::sleep_for(std::chrono::microseconds(20));
#endif
}

// Call it after changing the word. Without futexes there is nothing to wake, as the waiters there
// poll.
void futex_wake_all(std::atomic<std::uint32_t>& word) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
  (void)word;
#endif
}

std::string id_text(std::int32_t id) { return "id " + std::to_string(id); }

}  // namespace

Clock::time_point deadline_after(std::chrono::nanoseconds d) {
  // A negative wait becomes zero, so the deadline is now; the upper bound keeps a huge duration
  // from overflowing the time point.
  return Clock::now() + std::clamp(d, std::chrono::nanoseconds::zero(), kMaxWait);
}

std::string Undelivered::message() const {
  if (rows <= 1) return first;
  // rows counts the described row too: with 3 rows the text ends in "(and 2 more rows not
  // delivered)".
  return first + " (and " + std::to_string(rows - 1) + " more rows not delivered)";
}

Exchange::Exchange(std::size_t slots, std::chrono::nanoseconds reply_spin, std::size_t request_floats)
    : slot_count_(slots), reply_spin_(reply_spin), request_floats_(request_floats) {
  if (slots == 0) throw std::invalid_argument("an exchange needs at least one slot");
  if (request_floats == 0) throw std::invalid_argument("an exchange's requests hold at least one value");
  slots_.reset(new Slot[slots]);
  request_store_.reset(new float[slots * request_floats]());
  // Slot i owns the request_floats values from i * request_floats in one shared block, so the
  // pointer stays fixed for the life of the exchange.
  for (std::size_t i = 0; i < slots; ++i) slots_[i].planes = request_store_.get() + i * request_floats;
  // An id is queued at most once, so this capacity is enough and the push_back in queue() does not
  // have to allocate after the slot has turned queued.
  queue_.reserve(slots);
}

std::size_t Exchange::index_of(std::int32_t id) const {
  // The sign is tested before the cast, which would turn a negative id into a huge index.
  if (id < 0 || static_cast<std::size_t>(id) >= slot_count_)
    throw ProtocolError(id_text(id) + " is outside 0.." + std::to_string(slot_count_ - 1));
  return static_cast<std::size_t>(id);
}

void Exchange::throw_if_closed() const {
  // close() stores the message before it raises the flag, so whoever sees the flag finds the
  // message in place.
  if (closed()) throw ExchangeClosed(close_message());
}

std::string Exchange::close_message() const {
  std::lock_guard lock(close_mutex_);
  return close_message_;
}

// A gen of 0 accepts whichever generation is open. The tag has room for only part of a 64-bit
// generation, so the full number is compared as well.
std::optional<std::uint32_t> Exchange::open_word(const Slot& s, std::uint64_t gen) {
  const std::uint32_t w = s.word.load(std::memory_order_acquire);
  if (!(w & kOpenBit)) return std::nullopt;
  if (gen != 0 && ((w & kTagMask) != tag_of(gen) || s.generation.load(std::memory_order_relaxed) != gen))
    return std::nullopt;
  return w;
}

// Swaps the state bits and keeps the tag, open and closed bits. It fails if anything in the word
// has changed since the caller loaded it, which is how a release or close in between is noticed;
// word is a copy, so a caller must load again before retrying.
bool Exchange::move(Slot& s, std::uint32_t word, std::uint32_t to) {
  return s.word.compare_exchange_strong(word, (word & ~kStateMask) | to, std::memory_order_acq_rel);
}

// Must follow the change to the word; called earlier, it could find no sleeper and leave a waiter
// asleep on the old value.
void Exchange::wake_slot(Slot& s) {
  // Pairs with the waiter's count of itself before its futex wait: either it
  // is counted here, or its wait sees the word already changed.
  if (s.sleepers.load(std::memory_order_seq_cst) != 0) futex_wake_all(s.word);
}

void Exchange::wake_server() {
  // Pairs with the server's store of server_sleeping_ and its look at the counts.
  if (server_sleeping_.load(std::memory_order_seq_cst)) {
    // The server holds this mutex from raising its flag until it is really waiting, so the
    // notification cannot fall between its last look at the counts and its sleep. Callers update
    // the counts first.
    std::lock_guard lock(server_mutex_);
    server_cv_.notify_one();
  }
}

// --- a game's side -----------------------------------------------------------

std::uint64_t Exchange::open(std::int32_t id) {
  throw_if_closed();
  Slot& s = slots_[index_of(id)];
  std::uint64_t gen;
  {
    // Opens and releases are serialised by the queue's lock, so a slot's
    // generation only grows; it is stored before the word that shows it.
    std::lock_guard lock(queue_mutex_);
    std::uint32_t w = s.word.load(std::memory_order_acquire);
    if (w & kOpenBit) throw ProtocolError(id_text(id) + " is already open");
    // Counting on from the last generation makes replies to an earlier opening of the slot
    // recognisable as stale.
    gen = s.generation.load(std::memory_order_relaxed) + 1;
    s.generation.store(gen, std::memory_order_release);
    // A close does not take the queue's lock and may set its bit at any moment; a failed exchange
    // reloads w, so the bit is carried into the new word.
    while (!s.word.compare_exchange_weak(w, tag_of(gen) | kOpenBit | kIdle | (w & kClosedBit),
                                         std::memory_order_acq_rel)) {
    }
    if (w & kClosedBit) {
      // Undone before open_ is raised, so this path has no count to give back.
      s.word.fetch_and(~kOpenBit, std::memory_order_acq_rel);
      throw ExchangeClosed(close_message());
    }
    open_.fetch_add(1, std::memory_order_acq_rel);
  }
  return gen;
}

// A repeated call, or one for a generation that has since been replaced, returns without effect,
// as does an id out of range.
void Exchange::release(std::int32_t id, std::uint64_t gen) noexcept {
  if (id < 0 || static_cast<std::size_t>(id) >= slot_count_) return;
  Slot& s = slots_[static_cast<std::size_t>(id)];
  {
    std::lock_guard lock(queue_mutex_);
    std::uint32_t w = s.word.load(std::memory_order_acquire);
    if (!(w & kOpenBit) || s.generation.load(std::memory_order_relaxed) != gen) return;
    // The reply may arrive or be read meanwhile, and a close set its bit.
    while (!s.word.compare_exchange_weak(w, (w & (kTagMask | kClosedBit)) | kIdle, std::memory_order_acq_rel)) {
    }
    // After the successful exchange w still holds the word as it was just before, so exactly the
    // count that this slot was part of is lowered.
    const std::uint32_t state = w & kStateMask;
    if (state == kQueued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), id));
      queued_.fetch_sub(1, std::memory_order_seq_cst);
    } else if (state == kTaken) {
      // The server still has the request in its batch; send_replies will find the slot closed or
      // reopened for this generation and drop the reply.
      taken_.fetch_sub(1, std::memory_order_acq_rel);
    }
    open_.fetch_sub(1, std::memory_order_seq_cst);
  }
  // A thread still waiting for this generation's reply must not wait on.
  wake_slot(s);
  // A server gathering for "every open slot" may now have enough.
  wake_server();
}

std::uint64_t Exchange::open_generation(std::int32_t id) const {
  throw_if_closed();
  const Slot& s = slots_[index_of(id)];
  if (!open_word(s, 0)) throw ProtocolError(id_text(id) + " is not open");
  return s.generation.load(std::memory_order_acquire);
}

// Hands out the slot's own storage, to be filled before submit. Anything but an idle slot is
// refused, since the server may be reading a queued or taken request from the same memory.
float* Exchange::request_buffer(std::int32_t id, std::uint64_t gen) {
  throw_if_closed();
  Slot& s = slots_[index_of(id)];
  const auto w = open_word(s, gen);
  if (!w) throw ProtocolError(id_text(id) + " is not open");
  if ((*w & kStateMask) != kIdle)
    throw ProtocolError(id_text(id) + " put a request before reading the reply to its last one");
  return s.planes;
}

// The caller holds the queue's lock and has just found w open and idle.
void Exchange::queue(Slot& s, std::int32_t id, std::uint32_t w, std::uint8_t player) {
  s.player = player;
  // Only a close can change the word of an idle open slot under the queue's lock.
  while (!move(s, w, kQueued)) {
    w = s.word.load(std::memory_order_acquire);
    // Thrown with the slot still idle, so it is neither in the queue nor in the count.
    if (w & kClosedBit) throw ExchangeClosed(close_message());
  }
  queue_.push_back(id);
  // Raised once the id is in the queue and under its lock, so a server that sees the count finds
  // the id when it gets the lock.
  queued_.fetch_add(1, std::memory_order_seq_cst);
}

void Exchange::submit(std::int32_t id, std::uint64_t gen, std::uint8_t player) {
  throw_if_closed();
  Slot& s = slots_[index_of(id)];
  {
    std::lock_guard lock(queue_mutex_);
    const auto w = open_word(s, gen);
    if (!w) throw ProtocolError(id_text(id) + " is not open");
    if (*w & kClosedBit) throw ExchangeClosed(close_message());
    if ((*w & kStateMask) != kIdle)
      throw ProtocolError(id_text(id) + " put a request before reading the reply to its last one");
    queue(s, id, *w, player);
  }
  // Comes after the lock is dropped, so the woken server does not run straight into it in
  // take_ids.
  wake_server();
}

void Exchange::submit_all(const std::int32_t* ids, const std::uint64_t* gens, const std::uint8_t* players,
                          std::size_t n) {
  throw_if_closed();
  if (n == 0) return;
  {
    std::lock_guard lock(queue_mutex_);
    // Ids are checked and queued one by one under a single lock, so the server cannot take part of
    // the group meanwhile; when one id throws, those before it are already queued.
    for (std::size_t i = 0; i < n; ++i) {
      Slot& s = slots_[index_of(ids[i])];
      const auto w = open_word(s, gens[i]);
      if (!w) throw ProtocolError(id_text(ids[i]) + " is not open");
      if (*w & kClosedBit) throw ExchangeClosed(close_message());
      if ((*w & kStateMask) != kIdle)
        throw ProtocolError(id_text(ids[i]) + " put a request before reading the reply to its last one");
      queue(s, ids[i], *w, players[i]);
    }
    // Tells the server not to wait for others: with 3 requests queued, 10 slots open and a batch
    // limit of 8, enough_for_batch now holds at once.
    flushed_.store(true, std::memory_order_seq_cst);
  }
  wake_server();
}

// For callers that know an id but no generation. Check, copy and queueing share one lock, so the
// slot cannot pass to another opening in between; the returned generation is the one to receive
// with.
std::uint64_t Exchange::submit_copy(std::int32_t id, const float* planes) {
  throw_if_closed();
  Slot& s = slots_[index_of(id)];
  std::uint64_t gen;
  {
    std::lock_guard lock(queue_mutex_);
    const auto w = open_word(s, 0);
    if (!w) throw ProtocolError(id_text(id) + " is not open");
    if (*w & kClosedBit) throw ExchangeClosed(close_message());
    if ((*w & kStateMask) != kIdle)
      throw ProtocolError(id_text(id) + " put a request before reading the reply to its last one");
    std::memcpy(s.planes, planes, request_floats_ * sizeof(float));
    queue(s, id, *w, 0);
    gen = s.generation.load(std::memory_order_relaxed);
  }
  wake_server();
  return gen;
}

// Spins, then yields, then sleeps on the slot's word, and returns the slot once it is answered. A
// null result means the deadline passed; a release, a close or misuse throws.
Exchange::Slot* Exchange::wait_for_reply(std::int32_t id, std::uint64_t gen,
                                         std::optional<Clock::time_point> deadline) {
  Slot& s = slots_[index_of(id)];
  const std::uint32_t mine = tag_of(gen) | kOpenBit;
  std::uint32_t w = s.word.load(std::memory_order_acquire);
  const bool open = (w & (kTagMask | kOpenBit)) == mine && s.generation.load(std::memory_order_relaxed) == gen;
  // A reply that arrived before a close is still handed out.
  if (open && (w & kStateMask) == kAnswered) return &s;
  throw_if_closed();
  if (!open) throw ProtocolError(id_text(id) + " is not open");
  if ((w & kStateMask) == kIdle) throw ProtocolError(id_text(id) + " waits for a reply without a request");
  // Still this generation's, not closed, and queued or taken.
  auto waiting = [&](std::uint32_t word) {
    return (word & (kTagMask | kOpenBit | kClosedBit)) == mine && (word & kStateMask) != kAnswered;
  };
  const auto spin_end = Clock::now() + reply_spin_;
  for (int i = 0; waiting(w); ++i) {
    // The clock is read on one pass in 64, the first time when i is 63, so even a reply_spin_ of
    // zero allows 63 pauses.
    if (i % kReplySpins == kReplySpins - 1 && Clock::now() >= spin_end) break;
    RUNNER_PAUSE();
    w = s.word.load(std::memory_order_acquire);
  }
  // A few turns of the core to the other threads (the server among them) before a sleep.
  for (int i = 0; i < kReplyYields && waiting(w); ++i) {
    std::this_thread::yield();
    w = s.word.load(std::memory_order_acquire);
  }
  while (waiting(w)) {
    // Looked at only after the word, so a reply that is already there wins over an expired
    // deadline. The spin and the yields do not check it.
    if (deadline && Clock::now() >= *deadline) return nullptr;
    s.sleepers.fetch_add(1, std::memory_order_seq_cst);
    // Passing the w just examined closes the gap before the sleep: if a reply or close changed the
    // word since, the wait returns at once.
    futex_wait(s.word, w, deadline);
    s.sleepers.fetch_sub(1, std::memory_order_relaxed);
    w = s.word.load(std::memory_order_acquire);
  }
  if ((w & (kTagMask | kOpenBit)) != mine)
    throw ExchangeClosed(id_text(id) + " was released while waiting for its reply");
  // Still this generation's but unanswered means the closed bit ended the loop. close() raises its
  // flag before it sets these bits, so this throws, and the return below is reached with an
  // answer.
  if ((w & kStateMask) != kAnswered) throw_if_closed();
  return &s;
}

// A close leaves the tag and open bit alone, so the next try succeeds and the reply still counts
// as received; a release or reopening changes them and throws.
void Exchange::finish_receive(Slot& s, std::int32_t id, std::uint64_t gen, std::uint32_t w) {
  // The reply was copied out; the slot takes a new request from here on. A
  // close may set its bit meanwhile, a release take the slot.
  while (!move(s, w, kIdle)) {
    w = s.word.load(std::memory_order_acquire);
    if ((w & (kTagMask | kOpenBit)) != (tag_of(gen) | kOpenBit))
      throw ExchangeClosed(id_text(id) + " was released while waiting for its reply");
  }
}

bool Exchange::receive(std::int32_t id, std::uint64_t gen, float* logits, std::size_t max_logits,
                       std::size_t& logit_count, float* values, std::size_t max_values, std::size_t& value_count,
                       std::optional<Clock::time_point> deadline) {
  Slot* s = wait_for_reply(id, gen, deadline);
  if (s == nullptr) return false;
  const std::uint32_t w = s->word.load(std::memory_order_acquire);
  logit_count = s->logit_count;
  // The reply's full size is reported even when less is copied: 10 values with max_values 4 copy 4
  // and set value_count to 10, so the caller can tell that some were left out.
  value_count = s->value_count;
  std::memcpy(logits, s->logits, std::min<std::size_t>(logit_count, max_logits) * sizeof(float));
  // The same limit decides in send_replies where the values were put; the two tests must stay
  // alike.
  const float* src = value_count <= kInlineValues ? s->values : s->more_values.data();
  std::memcpy(values, src, std::min<std::size_t>(value_count, max_values) * sizeof(float));
  finish_receive(*s, id, gen, w);
  return true;
}

bool Exchange::receive(std::int32_t id, std::uint64_t gen, std::vector<float>& logits, std::vector<float>& values,
                       std::optional<Clock::time_point> deadline) {
  Slot* s = wait_for_reply(id, gen, deadline);
  if (s == nullptr) return false;
  const std::uint32_t w = s->word.load(std::memory_order_acquire);
  logits.assign(s->logits, s->logits + s->logit_count);
  const float* src = s->value_count <= kInlineValues ? s->values : s->more_values.data();
  values.assign(src, src + s->value_count);
  finish_receive(*s, id, gen, w);
  return true;
}

// --- the server's side ---------------------------------------------------------

template <class Pred>
bool Exchange::server_wait(Pred pred, std::optional<Clock::time_point> deadline) {
  // A short spin spares the cost of a sleep and wake-up when a request is about to come.
  const auto spin_end = Clock::now() + kServerSpin;
  while (!pred() && Clock::now() < spin_end) RUNNER_PAUSE();
  if (pred()) return true;
  std::unique_lock lock(server_mutex_);
  // Raised before the wait looks at pred, while a game changes a count and then reads the flag.
  // With sequentially consistent order at least one side sees the other, so no wake-up is lost.
  server_sleeping_.store(true, std::memory_order_seq_cst);
  bool ok = true;
  if (deadline) {
    // Returns what pred says at the end, so a condition met right at the deadline still counts as
    // success.
    ok = server_cv_.wait_until(lock, *deadline, pred);
  } else {
    server_cv_.wait(lock, pred);
  }
  server_sleeping_.store(false, std::memory_order_seq_cst);
  return ok;
}

// With 10 slots open, 6 taken and 4 queued, 4 + 6 reaches 10 and the batch goes, however large
// max_batch is. The sum also holds when no slot is open, so that case does not wait either.
bool Exchange::enough_for_batch(std::size_t max_batch) const {
  const std::size_t q = queued_.load(std::memory_order_seq_cst);
  // Everyone who could still ask is already asking: no reason to wait longer.
  return closed() || q >= max_batch || (q > 0 && flushed_.load(std::memory_order_seq_cst)) ||
         q + taken_.load(std::memory_order_acquire) >= open_.load(std::memory_order_seq_cst);
}

// False means the deadline passed without a request; a close throws, even if requests are queued.
bool Exchange::wait_for_request(std::optional<Clock::time_point> deadline) {
  throw_if_closed();
  const bool got = server_wait([&] { return queued_.load(std::memory_order_seq_cst) > 0 || closed(); }, deadline);
  throw_if_closed();
  return got;
}

bool Exchange::wait_for_batch(std::size_t max_batch, std::optional<Clock::time_point> deadline) {
  throw_if_closed();
  const bool enough = server_wait([&] { return enough_for_batch(max_batch); }, deadline);
  throw_if_closed();
  return enough;
}

// Takes the oldest requests first, at most max_batch of them, and records each one's generation so
// that its reply can be matched later.
Batch Exchange::take_ids(std::size_t max_batch) {
  throw_if_closed();
  Batch batch;
  std::lock_guard lock(queue_mutex_);
  const std::size_t n = std::min(max_batch, queue_.size());
  const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(n);
  batch.ids.assign(queue_.begin(), end);
  queue_.erase(queue_.begin(), end);
  queued_.fetch_sub(n, std::memory_order_seq_cst);
  batch.generations.resize(n);
  batch.players.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    Slot& s = slots_[static_cast<std::size_t>(batch.ids[i])];
    // Every queued id is open and queued (a release takes it out of the
    // queue under this lock); only a close may change its word meanwhile.
    s.word.fetch_xor(kQueued ^ kTaken, std::memory_order_acq_rel);
    batch.generations[i] = s.generation.load(std::memory_order_relaxed);
    batch.players[i] = static_cast<std::int8_t>(s.player);
  }
  taken_.fetch_add(n, std::memory_order_acq_rel);
  served_.fetch_add(n, std::memory_order_relaxed);
  // Stays set while requests remain, so a flushed group of 10 with a limit of 4 goes out as 4, 4
  // and 2 without waiting in between.
  if (queue_.empty()) flushed_.store(false, std::memory_order_seq_cst);
  return batch;
}

Batch Exchange::take(std::size_t max_batch) {
  Batch batch = take_ids(max_batch);
  // The planes of a taken request are the server's until it replies.
  const std::size_t n = batch.ids.size();
  // Left uninitialised, as the loop writes each row; at least one row is allocated even for an
  // empty batch.
  batch.planes.reset(new float[std::max<std::size_t>(n, 1) * request_floats_]);
  for (std::size_t i = 0; i < n; ++i) {
    const Slot& s = slots_[static_cast<std::size_t>(batch.ids[i])];
    std::memcpy(batch.planes.get() + i * request_floats_, s.planes, request_floats_ * sizeof(float));
  }
  return batch;
}

// Shows the reader each request in the slot's own memory instead of copying it into batch.planes.
// The reader must be done with it before the reply is sent, since the game may then write its next
// request there.
Batch Exchange::take(std::size_t max_batch, const RequestReader& read) {
  Batch batch = take_ids(max_batch);
  for (std::size_t i = 0; i < batch.ids.size(); ++i)
    read(i, slots_[static_cast<std::size_t>(batch.ids[i])].planes, static_cast<std::uint8_t>(batch.players[i]));
  return batch;
}

bool Exchange::gather_batch(std::size_t max_batch, std::chrono::nanoseconds gather,
                            std::optional<std::chrono::nanoseconds> idle) {
  std::optional<Clock::time_point> idle_deadline;
  // Without idle there is no deadline, and the wait for a first request ends with a request or a
  // close.
  if (idle) idle_deadline = deadline_after(*idle);
  if (!wait_for_request(idle_deadline)) return false;
  // The gather time starts once a first request is there, not when the call began. The result is
  // ignored on purpose: when time runs out, a partial batch is served.
  wait_for_batch(max_batch, deadline_after(gather));
  return true;
}

Batch Exchange::next_batch(std::size_t max_batch, std::chrono::nanoseconds gather,
                           std::optional<std::chrono::nanoseconds> idle) {
  return gather_batch(max_batch, gather, idle) ? take(max_batch) : Batch{};
}

Batch Exchange::next_batch(std::size_t max_batch, std::chrono::nanoseconds gather,
                           std::optional<std::chrono::nanoseconds> idle, const RequestReader& read) {
  return gather_batch(max_batch, gather, idle) ? take(max_batch, read) : Batch{};
}

Undelivered Exchange::send_replies(const std::int32_t* ids, const std::uint64_t* generations, std::size_t count,
                                   const float* logits, std::size_t n_logits, const float* values,
                                   std::size_t n_values) {
  throw_if_closed();
  Undelivered bad;
  auto refuse = [&](std::string text) {
    // Only the first refusal is put into words, while rows counts them all.
    if (bad.rows++ == 0) bad.first = std::move(text);
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t id = ids[i];
    const std::uint64_t gen = generations[i];
    if (id < 0 || static_cast<std::size_t>(id) >= slot_count_) {
      refuse("reply for id " + std::to_string(id) + " outside 0.." + std::to_string(slot_count_ - 1));
      continue;
    }
    Slot& s = slots_[static_cast<std::size_t>(id)];
    // The word first: a generation newer than the word only makes a row stale.
    const std::uint32_t w = s.word.load(std::memory_order_acquire);
    const std::uint64_t current = s.generation.load(std::memory_order_acquire);
    // If the slot was reopened as generation 6, a reply for 5 is stale and dropped in silence. A
    // reply for 7, not yet opened, or a second reply for a generation still open falls through to
    // the refusal below.
    const bool stale = gen != 0 && (gen < current || (gen == current && !(w & kOpenBit)));
    if (stale || (w & kClosedBit)) continue;  // the game that asked has left, or nobody waits any more
    if (gen != current || (w & kTagMask) != tag_of(gen) || (w & kStateMask) != kTaken) {
      refuse("reply for id " + std::to_string(id) + " (generation " + std::to_string(gen) +
             ") which has no request being served");
      continue;
    }
    // A taken slot's reply fields are the server's until it is answered.
    s.logit_count = static_cast<std::uint32_t>(n_logits);
    s.value_count = static_cast<std::uint32_t>(n_values);
    std::memcpy(s.logits, logits + i * n_logits, std::min(n_logits, kMaxLogits) * sizeof(float));
    // Short replies use the array inside the slot; longer ones go to the vector, whose storage can
    // be reused by later replies.
    if (n_values <= kInlineValues) {
      std::memcpy(s.values, values + i * n_values, n_values * sizeof(float));
    } else {
      s.more_values.assign(values + i * n_values, values + (i + 1) * n_values);
    }
    // Publishes the fields written above, as receivers read them after seeing the answered state.
    // When a release got in first it has already lowered taken_, so skipping the decrement keeps
    // the count right.
    if (!move(s, w, kAnswered)) continue;  // released or closed meanwhile
    taken_.fetch_sub(1, std::memory_order_acq_rel);
    wake_slot(s);
  }
  return bad;
}

void Exchange::close(const std::string& message) {
  {
    std::lock_guard lock(close_mutex_);
    // The first close wins: a later call changes neither the message nor the slots.
    if (closed_.load(std::memory_order_relaxed)) return;
    close_message_ = message;
    closed_.store(true, std::memory_order_seq_cst);
  }
  for (std::size_t i = 0; i < slot_count_; ++i) {
    // Changing the word itself is what frees the waiters: those asleep are woken next, and one
    // about to sleep finds its expected value gone. Tag and state stay, so a reply already
    // answered can still be read.
    slots_[i].word.fetch_or(kClosedBit, std::memory_order_seq_cst);
    wake_slot(slots_[i]);
  }
  // Taking the lock first ensures that a server which has just found nothing to do is already
  // waiting when the notification comes.
  std::lock_guard lock(server_mutex_);
  server_cv_.notify_all();
}

}  // namespace runner
