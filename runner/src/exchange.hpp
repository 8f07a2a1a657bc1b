#pragma once
// The meeting point of many self-play games and one inference server, for
// both ways a game runs: a Python thread of the in-process transport
// (tarnex_zero._transport) and a C++ game thread of the native runner. Knows
// nothing of Python; callers release the interpreter lock before any call
// that may block.
//
// A slot per game id holds that game's request (planes and the player to
// move) and its reply, and a queue holds the ids whose request waits for the
// server. A game fills its own slot without a lock, waits for the reply on
// the slot's own atomic word (a short spin, then a futex wait), and wakes the
// server only when the server sleeps. The only lock is the queue's, held to
// queue a request, to take a batch's ids and to release a slot, never while a
// batch's planes are copied.
//
// Slots and generations
// ---------------------
// A slot is identified by its id (0 .. slots()-1) and is reused: a game opens
// it, exchanges requests and replies, and releases it; the next game to open
// the same id gets a new generation (open() returns it, counting up from 1).
// The pair (id, generation) names one game's use of a slot, and every call on
// a slot carries both, so that nothing meant for a game that left can reach
// the game that took its id:
//  * a request queued when its game releases the slot leaves the queue, and
//    the server's reply to a request taken before the release (the batch
//    carries the generation it was taken under) is dropped by send_replies;
//  * a thread still waiting in receive() for a released generation wakes with
//    ExchangeClosed and never takes a later generation's reply.
// A slot moves idle -> queued (submit) -> taken (take / next_batch) ->
// answered (send_replies) -> idle (receive), one request at a time.
//
// Request planes are request_floats() float32 per slot (kRequestFloats, the
// five planes, unless the exchange was made for a richer input), owned by the exchange.
// A producer either fills the slot's buffer in place (request_buffer() then
// submit(), for a game thread that owns its slot) or hands a finished request
// to submit_copy(), which copies it in under the queue's lock.
//
// Waiting
// -------
// Every wait takes an optional deadline (none: until it is satisfied or the
// exchange is closed) so that a caller can wait in slices and do something
// between them (the Python layer checks for signals there). Durations are
// clamped to kMaxWait before they are added to a clock reading.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace runner {

inline constexpr std::size_t kPlanes = 5;
inline constexpr std::size_t kCells = 400;
inline constexpr std::size_t kRequestFloats = kPlanes * kCells;
inline constexpr std::size_t kMaxLogits = kCells;
inline constexpr std::size_t kMinValues = 4;

using Clock = std::chrono::steady_clock;
// The longest single wait; longer (or infinite) timeouts are cut to this.
inline constexpr std::chrono::nanoseconds kMaxWait = std::chrono::hours(24 * 365);

// now + d with d clamped to 0 .. kMaxWait.
Clock::time_point deadline_after(std::chrono::nanoseconds d);

// Thrown by every waiting or later call once the exchange is closed; carries
// the message given to close(). Also thrown to a receive() whose slot was
// released while it waited.
class ExchangeClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown for a call out of order for its slot (a receive without a request, a
// second request before the reply was read, an id that is not open).
class ProtocolError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One gathered batch: per request its id, the generation it was taken under
// and the player to move (0 for requests given by submit_copy), and the
// planes of each request back to back (ids.size() * request_floats() floats;
// none for a batch whose requests went to a RequestReader).
struct Batch {
  std::vector<std::int32_t> ids;
  std::vector<std::uint64_t> generations;
  std::vector<std::int8_t> players;
  std::unique_ptr<float[]> planes;
};

// Reads each request of a batch as it leaves its slot: its row in the batch, its
// request_floats() floats (the slot's own, valid during the call only) and the
// player to move. Lets a server copy a request straight into the form its
// network takes.
using RequestReader = std::function<void(std::size_t row, const float* planes, std::uint8_t player)>;

// The rows of send_replies that could not be delivered: how many, and a
// description of the first.
struct Undelivered {
  std::size_t rows = 0;
  std::string first;
  // "<first>" or "<first> (and N more rows not delivered)".
  std::string message() const;
};

class Exchange {
 public:
  // slots > 0: ids 0 .. slots-1 are valid. A game waiting for its reply spins
  // up to reply_spin before it sleeps. Longer spins were measured to slow
  // native runs down, even with idle cores: the spinning threads take the
  // inference thread's share of the machine.
  explicit Exchange(std::size_t slots, std::chrono::nanoseconds reply_spin = std::chrono::microseconds(1),
                    std::size_t request_floats = kRequestFloats);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::size_t slots() const { return slot_count_; }
  // The floats of one request.
  std::size_t request_floats() const { return request_floats_; }

  // --- a game's side ---
  // Marks slot id as used by a game; returns the slot's new generation, which
  // the game passes to every later call. Throws ExchangeClosed once closed,
  // ProtocolError if id is out of range or already open.
  std::uint64_t open(std::int32_t id);
  // Releases slot id of generation gen (a stale generation is ignored): a
  // request of it still queued leaves the queue, a reply for it is dropped,
  // and a thread waiting in receive() for it wakes with ExchangeClosed.
  void release(std::int32_t id, std::uint64_t gen) noexcept;
  // The generation of open slot id. Throws ProtocolError if it is not open.
  std::uint64_t open_generation(std::int32_t id) const;

  // The request buffer of slot id, to be filled before submit(). Throws
  // ProtocolError unless the slot is open under gen with no request out.
  float* request_buffer(std::int32_t id, std::uint64_t gen);
  // Queues slot id's filled request with the player to move. Throws as
  // request_buffer(), and ExchangeClosed once closed.
  void submit(std::int32_t id, std::uint64_t gen, std::uint8_t player = 0);
  // Queues the filled requests of n open slots at once (ids[i] of generation
  // gens[i], player players[i]) and tells a gathering server that no other
  // request comes before their replies: it takes its batch without waiting
  // out the gather time. For a producer that owns every slot of the
  // exchange (a pipeline of fibers); throws as submit() (the slots before a
  // bad one stay queued).
  void submit_all(const std::int32_t* ids, const std::uint64_t* gens, const std::uint8_t* players, std::size_t n);
  // Copies request_floats() floats from planes into the slot of id (whatever
  // generation is open) and queues it; returns that generation. Throws
  // ExchangeClosed once closed, ProtocolError if the slot is not open or has
  // an outstanding request.
  std::uint64_t submit_copy(std::int32_t id, const float* planes);

  // Waits until the reply to slot id's request is there (or the deadline
  // passes: returns false) and copies it out: up to max_logits logits and
  // max_values values (logit_count and value_count receive how many the
  // server gave). Throws ExchangeClosed once the exchange is closed or the
  // slot released, unless the reply is already there; ProtocolError if the
  // slot is not open under gen or nothing was submitted.
  bool receive(std::int32_t id, std::uint64_t gen, float* logits, std::size_t max_logits, std::size_t& logit_count,
               float* values, std::size_t max_values, std::size_t& value_count,
               std::optional<Clock::time_point> deadline = std::nullopt);
  // As above, every logit and value into the two vectors (resized to fit).
  bool receive(std::int32_t id, std::uint64_t gen, std::vector<float>& logits, std::vector<float>& values,
               std::optional<Clock::time_point> deadline = std::nullopt);

  // --- the server's side (one thread) ---
  // Waits up to idle (forever when none) for a first request, then up to
  // gather for more, and returns at most max_batch requests (none if idle ran
  // out). Stops gathering early once max_batch are queued or every open
  // slot's request is queued or being served. Throws ExchangeClosed.
  // Precondition: max_batch > 0.
  Batch next_batch(std::size_t max_batch, std::chrono::nanoseconds gather,
                   std::optional<std::chrono::nanoseconds> idle);
  // The same, each request given to read instead of copied into batch.planes
  // (left empty).
  Batch next_batch(std::size_t max_batch, std::chrono::nanoseconds gather,
                   std::optional<std::chrono::nanoseconds> idle, const RequestReader& read);
  // next_batch in steps, for callers that wait in slices: wait_for_request
  // returns whether a request is queued by the deadline; wait_for_batch
  // whether max_batch are queued or every open slot is waiting; take hands
  // out up to max_batch queued requests (possibly none). All throw
  // ExchangeClosed once the exchange is closed.
  bool wait_for_request(std::optional<Clock::time_point> deadline);
  bool wait_for_batch(std::size_t max_batch, std::optional<Clock::time_point> deadline);
  Batch take(std::size_t max_batch);
  // take, each request given to read instead of copied into batch.planes (left empty).
  Batch take(std::size_t max_batch, const RequestReader& read);

  // Delivers row i of logits (n_logits per row) and values (n_values per row)
  // to slot ids[i] of generation generations[i] and wakes that game. Rows of a
  // generation that is no longer open are dropped (the game left). Every
  // other row is delivered even if some are bad; the rows whose id was out of
  // range or whose slot had no request of that generation being served are
  // counted in the result. Throws ExchangeClosed once closed. Precondition:
  // n_logits <= kMaxLogits, n_values >= kMinValues.
  Undelivered send_replies(const std::int32_t* ids, const std::uint64_t* generations, std::size_t count,
                           const float* logits, std::size_t n_logits, const float* values, std::size_t n_values);

  // Wakes every waiter with ExchangeClosed(message); every later call throws
  // it too. Only the first close sets the message.
  void close(const std::string& message);
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  std::string close_message() const;

  // Requests queued and not yet taken by the server.
  std::size_t queued() const { return queued_.load(std::memory_order_acquire); }
  // Requests handed to the server so far.
  std::uint64_t served() const { return served_.load(std::memory_order_relaxed); }

 private:
  // A slot's word: its state (bits 0-1), closed (bit 2, set by close()), open
  // (bit 3) and the low bits of its generation (bits 4-31). Every change of a
  // slot is one change of its word, which is also what a game waits on: a
  // release, a reopen or a close always changes it, so no wake is missed.
  static constexpr std::uint32_t kStateMask = 3;
  enum : std::uint32_t { kIdle = 0, kQueued = 1, kTaken = 2, kAnswered = 3 };
  static constexpr std::uint32_t kClosedBit = 4;
  static constexpr std::uint32_t kOpenBit = 8;
  static constexpr int kTagShift = 4;
  static constexpr std::uint32_t tag_of(std::uint64_t gen) { return static_cast<std::uint32_t>(gen << kTagShift); }
  static constexpr std::uint32_t kTagMask = ~std::uint32_t{15};
  static constexpr std::size_t kInlineValues = 8;

  struct alignas(64) Slot {
    std::atomic<std::uint32_t> word{0};
    std::atomic<std::uint32_t> sleepers{0};  // threads in a futex wait on word
    std::atomic<std::uint64_t> generation{0};
    std::uint8_t player = 0;
    std::uint32_t logit_count = 0;
    std::uint32_t value_count = 0;
    float values[kInlineValues] = {};
    std::vector<float> more_values;  // the values of a reply with more than kInlineValues
    float logits[kMaxLogits];
    float* planes = nullptr;  // request_floats_ floats of request_store_
  };

  std::size_t index_of(std::int32_t id) const;  // throws ProtocolError out of range
  void throw_if_closed() const;
  // The word of slot s if it is open under gen (any generation when gen is 0), else nullopt.
  static std::optional<std::uint32_t> open_word(const Slot& s, std::uint64_t gen);
  // Moves slot s to state `to` if its word is still `word`; keeps the other bits.
  static bool move(Slot& s, std::uint32_t word, std::uint32_t to);
  // Queues slot id (open, idle, word w). Queue lock held.
  void queue(Slot& s, std::int32_t id, std::uint32_t w, std::uint8_t player);
  // Waits for slot id's reply; the slot when it is there, nullptr when the
  // deadline passed.
  Slot* wait_for_reply(std::int32_t id, std::uint64_t gen, std::optional<Clock::time_point> deadline);
  // Hands the reply of s (answered, word w) back: the slot goes idle.
  void finish_receive(Slot& s, std::int32_t id, std::uint64_t gen, std::uint32_t w);
  static void wake_slot(Slot& s);
  void wake_server();
  // Spins briefly, then sleeps until pred() or the deadline.
  template <class Pred>
  bool server_wait(Pred pred, std::optional<Clock::time_point> deadline);
  bool enough_for_batch(std::size_t max_batch) const;
  // The waits of next_batch: false when idle ran out without a request.
  bool gather_batch(std::size_t max_batch, std::chrono::nanoseconds gather,
                    std::optional<std::chrono::nanoseconds> idle);
  // Moves up to max_batch queued requests to taken: the batch's ids, generations and players.
  Batch take_ids(std::size_t max_batch);

  std::size_t slot_count_;
  std::chrono::nanoseconds reply_spin_;
  std::size_t request_floats_;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<float[]> request_store_;

  std::mutex queue_mutex_;
  std::vector<std::int32_t> queue_;  // first come, first served
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::uint64_t> served_{0};
  std::atomic<bool> flushed_{false};  // submit_all queued everything its producer had

  std::mutex server_mutex_;
  std::condition_variable server_cv_;
  std::atomic<bool> server_sleeping_{false};

  std::atomic<bool> closed_{false};
  mutable std::mutex close_mutex_;
  std::string close_message_;
};

}  // namespace runner
