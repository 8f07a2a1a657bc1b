#pragma once
// The meeting point of many self-play games and one inference server: a slot
// per game id holding that game's request planes and its reply, a queue of
// waiting ids, and the locks and signals that hand them back and forth.
// Knows nothing of Python; callers release the interpreter lock before any
// call that may block.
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

// Thrown by every waiting or later call once the exchange is closed; carries
// the message given to close().
class ExchangeClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown for a call out of order for its slot (recv without a request, a
// second request before the reply was read, an id that is not open).
class ProtocolError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One gathered batch: the ids in the order of the planes, and the planes of
// each request back to back (ids.size() * kRequestFloats floats).
struct Batch {
  std::vector<std::int32_t> ids;
  std::unique_ptr<float[]> planes;
};

class BatchExchange {
 public:
  // slots > 0: ids 0 .. slots-1 are valid.
  explicit BatchExchange(std::size_t slots);

  std::size_t slots() const { return slots_.size(); }

  // Marks slot id as used by a game; returns the slot's generation, which the
  // game passes to every later call. Precondition: id < slots(), slot not open.
  std::uint64_t open(std::int32_t id);
  // Releases slot id of generation gen (a stale generation is ignored); a
  // request of it still queued is dropped and a reply for it discarded.
  void release(std::int32_t id, std::uint64_t gen) noexcept;

  // The generation of open slot id. Precondition: the slot is open.
  std::uint64_t open_generation(std::int32_t id) const;
  // The request buffer of slot id, to be filled before submit(). Precondition:
  // the slot is open and has no outstanding request.
  float* request_buffer(std::int32_t id, std::uint64_t gen);
  // Queues slot id's filled request for the server. Precondition: as for
  // request_buffer().
  void submit(std::int32_t id, std::uint64_t gen);
  // Waits until the reply of slot id's request is there and copies it into
  // logits and values. Precondition: a request of this slot was submitted.
  void receive(std::int32_t id, std::uint64_t gen, std::vector<float>& logits, std::vector<float>& values);

  // Waits up to idle (forever when empty) for a first request, then up to
  // gather for more, and returns at most max_batch requests (none if idle ran
  // out). Stops gathering early once every open slot's request is queued.
  // Precondition: max_batch > 0.
  Batch next_batch(std::size_t max_batch, std::chrono::nanoseconds gather,
                   std::optional<std::chrono::nanoseconds> idle);
  // Delivers row i of logits (n_logits per row) and values (n_values per row)
  // to ids[i] and wakes that game. Precondition: n_logits <= kMaxLogits,
  // n_values >= kMinValues, every id taken by next_batch and not yet answered
  // (ids of released slots are skipped).
  void send_replies(const std::int32_t* ids, std::size_t count, const float* logits, std::size_t n_logits,
                    const float* values, std::size_t n_values);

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
  std::size_t index_of(std::int32_t id) const;          // throws ProtocolError out of range
  void throw_if_closed() const;                        // mutex held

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
