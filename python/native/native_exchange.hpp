#pragma once
// The meeting point of native game threads and one inference server, built
// for C++ callers on many cores: a slot per game thread holding its request
// (planes and the player to move) and its reply, and a queue of waiting slot
// ids. A game writes its request into its own slot without any lock, waits
// for the reply on the slot's own atomic state (a short spin, then a futex
// wait), and wakes the server only when the server sleeps. The only lock is
// the queue's, held for a push or a swap, never while planes are copied.
//
// Same protocol as the in-process batch exchange (slots with generations,
// batches, replies by id, close wakes everyone), so the Python inference
// server serves it unchanged.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace native {

inline constexpr std::size_t kRequestFloats = 5 * 400;

// Thrown by a game's wait and by the server's calls once the exchange is
// closed; carries the message given to close().
class ExchangeClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One gathered batch: per request its slot id, the slot's generation and
// the player to move, and the planes back to back (ids.size() * 2,000 floats).
struct NativeBatch {
  std::vector<std::int32_t> ids;
  std::vector<std::uint64_t> generations;
  std::vector<std::int8_t> players;
  std::unique_ptr<float[]> planes;
};

class NativeExchange {
 public:
  // slots > 0: ids 0 .. slots-1. A game waiting for its reply spins up to
  // reply_spin before it sleeps. Longer spins were measured to slow runs
  // down, even with idle cores: the spinning threads take the inference
  // thread's share of the machine.
  explicit NativeExchange(std::size_t slots, std::chrono::nanoseconds reply_spin = std::chrono::microseconds(1));

  std::size_t slots() const { return slot_count_; }

  // --- the game's side (one thread per slot) ---
  // Marks slot id as in use; returns its generation. Throws ExchangeClosed.
  std::uint64_t open(std::int32_t id);
  // Ends the slot's use (a request of it still queued is dropped on serving).
  void release(std::int32_t id) noexcept;
  // The slot's request buffer (2,000 floats), to be filled before submit().
  float* request_buffer(std::int32_t id);
  // Queues the slot's filled request with the player to move.
  void submit(std::int32_t id, std::uint8_t player);
  // Waits for the reply to the slot's request and copies it out: up to 400
  // logits (logit_count receives how many the server gave) and the values
  // (value_count likewise, up to 4 kept). Throws ExchangeClosed.
  void receive(std::int32_t id, float* logits, std::size_t& logit_count, float* values, std::size_t& value_count);

  // --- the server's side (one thread) ---
  // Waits up to idle (forever when empty) for a first request, then up to
  // gather for more, stopping early once max_batch are queued or every open
  // slot is waiting. Throws ExchangeClosed. Precondition: max_batch > 0.
  NativeBatch next_batch(std::size_t max_batch, std::chrono::nanoseconds gather,
                         std::optional<std::chrono::nanoseconds> idle);
  // Row i (n_logits <= 400 logits, n_values >= 4 values) goes to slot
  // ids[i] if it is still that request's (same generation, still taken).
  void send_replies(const std::int32_t* ids, const std::uint64_t* generations, std::size_t count,
                    const float* logits, std::size_t n_logits, const float* values, std::size_t n_values);

  // Wakes every waiter with ExchangeClosed(message); later calls throw it.
  void close(const std::string& message);
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  std::string close_message() const;
  std::uint64_t served() const { return served_.load(std::memory_order_relaxed); }

 private:
  enum : std::uint32_t { kIdle = 0, kQueued = 1, kTaken = 2, kAnswered = 3, kClosed = 4 };
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> state{kIdle};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> open{false};
    std::uint8_t player = 0;
    std::uint32_t logit_count = 0;
    std::uint32_t value_count = 0;
    float values[4] = {};
    float logits[400];
    float planes[kRequestFloats];
  };

  Slot& slot(std::int32_t id);
  void throw_if_closed() const;
  void wake_server();
  // Moves up to `room` queued ids into `out`.
  void take_queued(std::vector<std::int32_t>& out, std::size_t room);

  std::size_t slot_count_;
  std::chrono::nanoseconds reply_spin_;
  std::unique_ptr<Slot[]> slots_;

  std::mutex queue_mutex_;
  std::vector<std::int32_t> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> open_{0};

  std::mutex server_mutex_;
  std::condition_variable server_cv_;
  std::atomic<bool> server_sleeping_{false};

  std::atomic<bool> closed_{false};
  mutable std::mutex close_mutex_;
  std::string close_message_;
  std::atomic<std::uint64_t> served_{0};
};

}  // namespace native
