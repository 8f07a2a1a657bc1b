/*
 * Feeds a network that works in the mover's frame from one exchange, as a machine of three states.
 * next() fills input_ with turned requests and goes from idle to taken; plan() asks the cache,
 * moves the rows still open to the front and goes to planned, or back to idle when none is left;
 * reply() turns the network's answers back, merges them with the cached ones and returns to idle.
 * The batch, its plan and the buffers are shared by these steps, so a call out of order throws
 * ProtocolError.
 */
#include "runner/src/frame_batches.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "runner/src/features.hpp"
#include "runner/src/mover_frame.hpp"

namespace runner {

FrameBatches::FrameBatches(std::shared_ptr<Exchange> exchange, std::shared_ptr<EvalCache> cache, int format)
    : exchange_(std::move(exchange)), cache_(std::move(cache)), format_(format), floats_(input_floats(format)) {
  // Later steps walk input_ and the cache keys by floats_ alone, so a mismatch of sizes has to end
  // here.
  if (exchange_->request_floats() != floats_)
    throw std::invalid_argument("the exchange carries requests of " + std::to_string(exchange_->request_floats()) +
                                " values, not of input format " + std::to_string(format));
  if (cache_ && cache_->floats() != floats_)
    throw std::invalid_argument("the cache keys requests of " + std::to_string(cache_->floats()) +
                                " values, not of input format " + std::to_string(format));
  // An absent cache becomes an object of its own, so that next(), plan() and reply() can use
  // cache_ without a null test.
  if (!cache_) cache_ = std::make_shared<EvalCache>(0, 1, floats_);
}

std::size_t FrameBatches::next(std::size_t max_batch, std::chrono::nanoseconds gather,
                               std::optional<std::chrono::nanoseconds> idle) {
  if (state_ != State::idle) throw ProtocolError("a batch was taken before the last one was answered");
  // release_input() may have given the buffer away while input_rows_ kept its old value, so the
  // null test is needed besides the one for capacity.
  if (input_ == nullptr || input_rows_ < max_batch) {
    input_.reset(new float[max_batch * floats_]);
    input_rows_ = max_batch;
  }
  if (keys_.size() < max_batch) {
    keys_.resize(max_batch);
    cacheable_.resize(max_batch);
  }
  const bool keyed = cache_->enabled();
  float* input = input_.get();
  batch_ = exchange_->next_batch(max_batch, gather, idle, [&](std::size_t row, const float* planes, std::uint8_t p) {
    // The key is packed from planes, not from the turned copy; a row that pack() refuses is marked
    // 0 for plan().
    if (keyed) cacheable_[row] = cache_->pack(planes, keys_[row]) ? 1 : 0;
    request_to_mover_frame(planes, input + row * floats_, format_, p);
  });
  if (!batch_.ids.empty()) state_ = State::taken;
  // Read after the batch was taken, so that any difference reply() finds means that requests were
  // taken in between.
  served_ = exchange_->served();
  return batch_.ids.size();
}

std::size_t FrameBatches::plan() {
  if (state_ != State::taken) throw ProtocolError("no batch was taken to plan");
  const std::size_t rows = batch_.ids.size();
  logits_.resize(rows * kLogits);
  values_.resize(rows * kValues);
  const bool keyed = cache_->enabled();
  plan_ = plan_keys(*cache_, keyed ? keys_.data() : nullptr, keyed ? cacheable_.data() : nullptr, rows,
                    logits_.data(), values_.data());
  const std::size_t need = plan_.need.size();
  if (need == 0) {
    // Set before sending, so that a throw from send_replies still leaves the object ready for
    // next().
    state_ = State::idle;
    exchange_->send_replies(batch_.ids.data(), batch_.generations.data(), rows, logits_.data(), kLogits,
                            values_.data(), kValues);
    return 0;
  }
  // The rows the network evaluates, to the front in order (need is ascending).
  float* input = input_.get();
  // k never exceeds r, so a write lands only on a row already moved or not needed. With need = {0,
  // 2, 3}, row 0 stays, row 2 goes to slot 1 and row 3 to slot 2.
  for (std::size_t k = 0; k < need; ++k) {
    const auto r = static_cast<std::size_t>(plan_.need[k]);
    if (r != k) std::memmove(input + k * floats_, input + r * floats_, floats_ * sizeof(float));
  }
  state_ = State::planned;
  return need;
}

std::optional<std::string> FrameBatches::reply(const float* logits, const float* values, double value_limit) {
  if (state_ != State::planned) throw ProtocolError("no batch is waiting for the network's reply");
  // Idle from here on, so that every way out, a throw or an unusable reply included, ends the
  // batch.
  state_ = State::idle;
  // Only this server takes batches from its exchange: requests taken meanwhile (from inside the
  // network) would never be answered.
  if (exchange_->served() != served_)
    throw ProtocolError("a batch was taken from the inference server's source from inside the network's evaluate; "
                        "its requests cannot be answered");
  const std::size_t need = plan_.need.size();
  net_logits_.resize(need * kLogits);
  net_values_.resize(need * kValues);
  for (std::size_t k = 0; k < need; ++k) {
    // The network's row k is row need[k] of the batch: with need = {0, 2, 3}, k = 1 is turned back
    // for the player of row 2.
    const auto p = static_cast<std::uint8_t>(batch_.players[static_cast<std::size_t>(plan_.need[k])]);
    logits_from_mover_frame(logits + k * kLogits, net_logits_.data() + k * kLogits, p);
    values_to_reply(values + k * kValues, net_values_.data() + k * kValues, p);
  }
  // Checked before complete_batch, so that an unusable number reaches neither the cache nor a
  // game.
  if (auto problem = unusable_replies(net_logits_.data(), net_values_.data(), need, value_limit)) return problem;
  complete_batch(*cache_, plan_, net_logits_.data(), net_values_.data(), logits_.data(), values_.data());
  // A row the exchange could not deliver is dropped: its game has left.
  exchange_->send_replies(batch_.ids.data(), batch_.generations.data(), batch_.ids.size(), logits_.data(), kLogits,
                          values_.data(), kValues);
  return std::nullopt;
}

Batch FrameBatches::board_batch() {
  // A planned batch will not do: plan() shifts rows inside input_, after which row r no longer
  // belongs to players[r].
  if (state_ != State::taken) throw ProtocolError("no batch was taken to hand back");
  state_ = State::idle;
  const std::size_t rows = batch_.ids.size();
  Batch out = std::move(batch_);
  out.planes.reset(new float[std::max<std::size_t>(rows, 1) * floats_]);
  for (std::size_t r = 0; r < rows; ++r)
    request_from_mover_frame(input_.get() + r * floats_, out.planes.get() + r * floats_, format_,
                             static_cast<std::uint8_t>(out.players[r]));
  batch_ = Batch{};
  return out;
}

void FrameBatches::drop() noexcept { state_ = State::idle; }

}  // namespace runner
