#pragma once
// The meeting point of many self-play games and one inference server: a slot
// per game id holding that game's request planes and its reply, a queue of
// waiting ids, and the locks and signals that hand them back and forth.
// Knows nothing of Python; callers release the interpreter lock before any
// call that may block.
//
// Slots and generations
// ---------------------
// A slot is identified by its id (0 .. slots()-1) and is reused: a game opens
// it, exchanges requests and replies, and releases it; the next game to open
// the same id gets a new generation (open() returns it, counting up from 1).
// The pair (id, generation) names one game's use of a slot, and every call on
// a slot carries both, so that nothing meant for a game that left can reach
// the game that took its id:
//  * a request queued or being served when its game releases the slot is
//    dropped, and the server's reply for it (the batch carries the generation
//    it was taken under) is discarded by send_replies;
//  * a thread still waiting in receive() for a released generation wakes with
//    ExchangeClosed and never takes a later generation's reply.
// A slot moves idle -> queued (submit) -> taken (next_batch / take) ->
// answered (send_replies) -> idle (receive), one request at a time.
//
// Request planes are kRequestFloats float32 per slot, in a flat buffer owned
// by the exchange. A producer either fills the slot's buffer in place
// (request_buffer() then submit(), for writers that need no copy) or hands a
// finished request to submit_copy(), which copies it in under the lock.
//
// Waiting
// -------
// Every wait takes an optional deadline (none: until it is satisfied or the
// exchange is closed) so that a caller can wait in slices and do something
// between them (the Python layer checks for signals there). Durations are
// clamped to kMaxWait before they are added to a clock reading.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace transport {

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

// Thrown for a call out of order for its slot (recv without a request, a
// second request before the reply was read, an id that is not open), and by
// send_replies for rows it could not deliver.
class ProtocolError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One gathered batch: the ids in the order of the planes, the generation each
// request was taken under, and the planes of each request back to back
// (ids.size() * kRequestFloats floats).
struct Batch {
  std::vector<std::int32_t> ids;
  std::vector<std::uint64_t> generations;
  std::unique_ptr<float[]> planes;
};

class BatchExchange {
 public:
  // slots > 0: ids 0 .. slots-1 are valid.
  explicit BatchExchange(std::size_t slots);

  std::size_t slots() const { return slots_.size(); }

  // Marks slot id as used by a game; returns the slot's new generation, which
  // the game passes to every later call. Throws ProtocolError if id is out of
  // range or already open.
  std::uint64_t open(std::int32_t id);
  // Releases slot id of generation gen (a stale generation is ignored): a
  // request of it still queued is dropped, a reply for it discarded, and a
  // thread waiting in receive() for it wakes with ExchangeClosed.
  void release(std::int32_t id, std::uint64_t gen) noexcept;

  // The generation of open slot id. Throws ProtocolError if it is not open.
  std::uint64_t open_generation(std::int32_t id) const;
  // The request buffer of slot id, to be filled before submit(). Precondition:
  // the slot is open under gen and has no outstanding request.
  float* request_buffer(std::int32_t id, std::uint64_t gen);
  // Queues slot id's filled request for the server. Precondition: as for
  // request_buffer().
  void submit(std::int32_t id, std::uint64_t gen);
  // Copies kRequestFloats floats from planes into the slot of id (whatever
  // generation is open) and queues it; returns that generation. Throws
  // ProtocolError if the slot is not open or has an outstanding request.
  std::uint64_t submit_copy(std::int32_t id, const float* planes);

  // Waits until the reply of slot id's request is there (or the deadline
  // passes: returns false) and moves it into logits and values. Throws
  // ExchangeClosed once the exchange is closed or the slot released, unless
  // the reply is already there; ProtocolError if nothing was submitted.
  bool receive(std::int32_t id, std::uint64_t gen, std::vector<float>& logits, std::vector<float>& values,
               std::optional<Clock::time_point> deadline = std::nullopt);

  // Waits up to idle (forever when empty) for a first request, then up to
  // gather for more, and returns at most max_batch requests (none if idle ran
  // out). Stops gathering early once every open slot's request is queued.
  // Precondition: max_batch > 0.
  Batch next_batch(std::size_t max_batch, std::chrono::nanoseconds gather,
                   std::optional<std::chrono::nanoseconds> idle);
  // next_batch in steps, for callers that wait in slices: wait_for_request
  // returns whether a request is queued by the deadline; wait_for_batch
  // whether max_batch are queued or every open slot is waiting; take hands
  // out up to max_batch queued requests (possibly none). All throw
  // ExchangeClosed once the exchange is closed.
  bool wait_for_request(std::optional<Clock::time_point> deadline);
  bool wait_for_batch(std::size_t max_batch, std::optional<Clock::time_point> deadline);
  Batch take(std::size_t max_batch);

  // Delivers row i of logits (n_logits per row) and values (n_values per row)
  // to slot ids[i] of generation generations[i] and wakes that game. Rows of a
  // generation that is no longer open are dropped (the game left). Every
  // other row is delivered even if some are bad; then, if an id was out of
  // range or its slot had no request being served, throws ProtocolError
  // naming them. Precondition: n_logits <= kMaxLogits, n_values >= kMinValues.
  void send_replies(const std::int32_t* ids, const std::uint64_t* generations, std::size_t count,
                    const float* logits, std::size_t n_logits, const float* values, std::size_t n_values);

  // Wakes every waiter with ExchangeClosed(message); every later call throws
  // it too. Only the first close sets the message.
  void close(const std::string& message);
  bool closed() const;
  std::string close_message() const;

  // Requests queued and not yet taken by the server.
  std::size_t queued() const;
  // Requests handed to the server so far.
  std::uint64_t served() const;

 private:
  enum class State { idle, queued, taken, answered };
  struct Slot {
    bool open = false;
    std::uint64_t generation = 0;
    State state = State::idle;
    std::condition_variable answered;
    std::vector<float> logits;
    std::vector<float> values;
  };

  Slot& checked(std::int32_t id, std::uint64_t gen);  // mutex held
  Slot& open_slot(std::int32_t id);                    // mutex held; the slot, open under any generation
  std::size_t index_of(std::int32_t id) const;         // throws ProtocolError out of range
  void throw_if_closed() const;                        // mutex held
  void queue_request(Slot& slot, std::int32_t id);     // mutex held; slot idle
  bool enough_for_batch(std::size_t max_batch) const;  // mutex held
  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            std::optional<Clock::time_point> deadline, Pred pred);

  mutable std::mutex mutex_;
  std::condition_variable request_arrived_;
  std::vector<Slot> slots_;
  std::unique_ptr<float[]> requests_;
  std::deque<std::int32_t> queue_;
  std::size_t open_count_ = 0;
  std::size_t taken_count_ = 0;
  std::uint64_t served_ = 0;
  bool closed_ = false;
  std::string close_message_;
};

}  // namespace transport
