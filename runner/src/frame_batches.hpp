#pragma once
// A server's batches of one exchange for a network that takes its requests in
// the mover's frame (mover_frame.hpp), with next to no work left for the
// server's own thread: each request is turned as it leaves its slot (and its
// cache key packed from the board's orientation); the network's reply is
// turned back, put in the reply's order, checked and delivered here. A batch
// goes through the run's evaluation cache as every inference server's does
// (eval_cache.hpp: plan_batch / complete_batch): rows the cache holds and
// copies of an earlier row are answered without the network, and the
// network's rows are stored.
//
// One server thread uses an instance: next() takes a batch, plan() serves it
// through the cache and leaves the requests for the network, reply() answers
// them. board_batch() hands a taken batch back in the board's orientation
// instead, for a server whose network changed while it waited.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/src/eval_cache.hpp"
#include "runner/src/exchange.hpp"

namespace runner {

class FrameBatches {
 public:
  // exchange: requests of `format` (its request_floats() must be input_floats(format));
  // cache: the cache of the exchange's network (none or a disabled one keeps nothing).
  FrameBatches(std::shared_ptr<Exchange> exchange, std::shared_ptr<EvalCache> cache, int format);

  int format() const { return format_; }
  std::size_t request_floats() const { return floats_; }

  // Waits as Exchange::next_batch and takes the batch, every request turned to
  // the frame of its player to move. Returns the rows taken (0: idle ran out).
  // Throws ExchangeClosed, and ProtocolError while a batch taken before is
  // not answered.
  std::size_t next(std::size_t max_batch, std::chrono::nanoseconds gather,
                   std::optional<std::chrono::nanoseconds> idle);

  // Serves the taken batch through the cache. Returns the rows the network
  // must evaluate, whose requests are then input() (rows x request_floats(),
  // in the network's frame, in the batch's order); 0 when the cache answered
  // every row, which are delivered (and the batch is done). Throws
  // ProtocolError without a taken batch, ExchangeClosed.
  std::size_t plan();
  float* input() { return input_.get(); }
  // The rows waiting for the network's reply (0 unless a batch is planned).
  std::size_t planned_rows() const { return state_ == State::planned ? plan_.need.size() : 0; }
  bool planned() const { return state_ == State::planned; }
  // The requests for the network, which the caller keeps from here on.
  std::unique_ptr<float[]> release_input() { return std::move(input_); }

  // The network's reply to the planned rows: logits (rows x 400) in the
  // mover's frame and values (rows x 4) in mover-first order. Turned back, put
  // in the reply's order and checked (unusable_replies with value_limit): an
  // unusable reply is that text and nothing is delivered; else every row of
  // the batch is delivered (a row whose game has left is dropped) and the
  // network's rows are stored in the cache. The batch is done either way.
  // Throws ProtocolError without a planned batch or when another batch was
  // taken from the exchange since this one, ExchangeClosed.
  std::optional<std::string> reply(const float* logits, const float* values, double value_limit);

  // The taken (not yet planned) batch with its requests in the board's
  // orientation, for the ordinary path; the batch is done here.
  Batch board_batch();

  // Drops whatever batch is in hand (its games get no reply from here).
  void drop() noexcept;

 private:
  enum class State { idle, taken, planned };

  std::shared_ptr<Exchange> exchange_;
  std::shared_ptr<EvalCache> cache_;
  int format_;
  std::size_t floats_;
  State state_ = State::idle;
  Batch batch_;
  std::unique_ptr<float[]> input_;  // rows x floats_, turned
  std::size_t input_rows_ = 0;       // capacity of input_ in rows
  std::uint64_t served_ = 0;          // the exchange's requests served once this batch was taken
  std::vector<CacheKey> keys_;
  std::vector<std::uint8_t> cacheable_;
  BatchPlan plan_;
  std::vector<float> logits_, values_;          // the whole batch's replies
  std::vector<float> net_logits_, net_values_;  // the network's rows, turned back
};

}  // namespace runner
