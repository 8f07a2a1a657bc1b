#include "batch_exchange.hpp"

#include <algorithm>
#include <cstring>

namespace transport {

BatchExchange::BatchExchange(std::size_t slots) : slots_(slots), requests_(new float[slots * kRequestFloats]()) {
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

void BatchExchange::throw_if_closed() const {
  if (closed_) throw ExchangeClosed(close_message_);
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
  ++slot.generation;
  ++open_count_;
  return slot.generation;
}

void BatchExchange::release(std::int32_t id, std::uint64_t gen) noexcept {
  std::lock_guard lock(mutex_);
  if (id < 0 || static_cast<std::size_t>(id) >= slots_.size()) return;
  Slot& slot = slots_[static_cast<std::size_t>(id)];
  if (!slot.open || slot.generation != gen) return;
  if (slot.state == State::queued) queue_.erase(std::find(queue_.begin(), queue_.end(), id));
  if (slot.state == State::taken) --taken_count_;
  slot.open = false;
  slot.state = State::idle;
  --open_count_;
  // A server gathering for "every open slot" may now have enough.
  request_arrived_.notify_all();
}

float* BatchExchange::request_buffer(std::int32_t id, std::uint64_t gen) {
  std::lock_guard lock(mutex_);
  throw_if_closed();
  Slot& slot = checked(id, gen);
  if (slot.state != State::idle)
    throw ProtocolError("id " + std::to_string(id) + " put a request before reading the reply to its last one");
  return requests_.get() + static_cast<std::size_t>(id) * kRequestFloats;
}

void BatchExchange::submit(std::int32_t id, std::uint64_t gen) {
  {
    std::lock_guard lock(mutex_);
    throw_if_closed();
    Slot& slot = checked(id, gen);
    if (slot.state != State::idle)
      throw ProtocolError("id " + std::to_string(id) + " put a request before reading the reply to its last one");
    slot.state = State::queued;
    queue_.push_back(id);
  }
  request_arrived_.notify_one();
}

void BatchExchange::receive(std::int32_t id, std::uint64_t gen, std::vector<float>& logits,
                            std::vector<float>& values) {
  std::unique_lock lock(mutex_);
  Slot& slot = checked(id, gen);
  if (slot.state == State::idle) throw ProtocolError("id " + std::to_string(id) + " waits for a reply without a request");
  slot.answered.wait(lock, [&] { return slot.state == State::answered || closed_ || !slot.open; });
  if (slot.state != State::answered) {
    throw_if_closed();
    throw ProtocolError("id " + std::to_string(id) + " was released while waiting");
  }
  slot.state = State::idle;
  logits.swap(slot.logits);
  values.swap(slot.values);
}

Batch BatchExchange::next_batch(std::size_t max_batch, std::chrono::nanoseconds gather,
                                std::optional<std::chrono::nanoseconds> idle) {
  using clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  throw_if_closed();
  auto has_request = [&] { return !queue_.empty() || closed_; };
  if (idle) {
    if (!request_arrived_.wait_until(lock, clock::now() + *idle, has_request)) return Batch{};
  } else {
    request_arrived_.wait(lock, has_request);
  }
  throw_if_closed();
  // Everyone who could still ask is already asking: no reason to wait longer.
  auto enough = [&] {
    return closed_ || queue_.size() >= max_batch || queue_.size() + taken_count_ >= open_count_;
  };
  request_arrived_.wait_until(lock, clock::now() + gather, enough);
  throw_if_closed();

  const std::size_t n = std::min(max_batch, queue_.size());
  Batch batch;
  batch.ids.reserve(n);
  batch.planes.reset(new float[n * kRequestFloats]);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t id = queue_.front();
    queue_.pop_front();
    slots_[static_cast<std::size_t>(id)].state = State::taken;
    std::memcpy(batch.planes.get() + i * kRequestFloats, requests_.get() + static_cast<std::size_t>(id) * kRequestFloats,
                kRequestFloats * sizeof(float));
    batch.ids.push_back(id);
  }
  taken_count_ += n;
  served_ += n;
  return batch;
}

void BatchExchange::send_replies(const std::int32_t* ids, std::size_t count, const float* logits,
                                 std::size_t n_logits, const float* values, std::size_t n_values) {
  std::lock_guard lock(mutex_);
  throw_if_closed();
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t id = ids[i];
    if (id < 0 || static_cast<std::size_t>(id) >= slots_.size())
      throw ProtocolError("reply for id " + std::to_string(id) + " outside 0.." + std::to_string(slots_.size() - 1));
    Slot& slot = slots_[static_cast<std::size_t>(id)];
    if (!slot.open) continue;  // the game left; nobody waits for this reply
    if (slot.state != State::taken)
      throw ProtocolError("reply for id " + std::to_string(id) + " which has no request being served");
    slot.logits.assign(logits + i * n_logits, logits + (i + 1) * n_logits);
    slot.values.assign(values + i * n_values, values + (i + 1) * n_values);
    slot.state = State::answered;
    --taken_count_;
    slot.answered.notify_one();
  }
}

void BatchExchange::close(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    close_message_ = message;
  }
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
