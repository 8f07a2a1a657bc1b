// The exchange as the native games use it from C++ (the Python tests cover
// the transport's face): replies of every width, the player to move, a batch
// read request by request, waits
// with a deadline, and a released generation's waiter when its id is taken
// again before it wakes.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runner/src/exchange.hpp"

namespace {

using runner::Exchange;
using runner::ExchangeClosed;
using runner::kMaxLogits;
using runner::kRequestFloats;

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL %s\n", what.c_str());
    ++failures;
  }
}

// Answers the batch's only row with n_logits logits i and n_values values 100 + i.
void answer(Exchange& ex, const runner::Batch& batch, std::size_t n_logits, std::size_t n_values) {
  std::vector<float> logits(n_logits), values(n_values);
  for (std::size_t i = 0; i < n_logits; ++i) logits[i] = static_cast<float>(i);
  for (std::size_t i = 0; i < n_values; ++i) values[i] = 100.0f + static_cast<float>(i);
  const auto bad = ex.send_replies(batch.ids.data(), batch.generations.data(), batch.ids.size(), logits.data(),
                                   n_logits, values.data(), n_values);
  check(bad.rows == 0, "the reply was delivered: " + bad.message());
}

// Every width of reply reaches both forms of receive whole: the vectors get
// every value, the fixed buffers the first ones with the count the server gave.
void replies_of_every_width() {
  const struct {
    std::size_t logits, values;
  } widths[] = {{400, 4}, {10, 8}, {400, 9}, {1, 33}, {0, 4}};
  for (const auto& w : widths) {
    const std::string name = std::to_string(w.logits) + " logits, " + std::to_string(w.values) + " values";
    Exchange ex(2);
    const auto gen = ex.open(1);
    for (int form = 0; form < 2; ++form) {
      float* planes = ex.request_buffer(1, gen);
      for (std::size_t i = 0; i < kRequestFloats; ++i) planes[i] = static_cast<float>(i % 7);
      ex.submit(1, gen, 3);
      const auto batch = ex.next_batch(4, std::chrono::nanoseconds(0), std::chrono::seconds(5));
      check(batch.ids == std::vector<std::int32_t>{1} && batch.players == std::vector<std::int8_t>{3} &&
                batch.generations == std::vector<std::uint64_t>{gen},
            name + ": the batch names the slot, its generation and the player to move");
      check(std::memcmp(batch.planes.get(), planes, kRequestFloats * sizeof(float)) == 0, name + ": the planes");
      answer(ex, batch, w.logits, w.values);
      if (form == 0) {
        std::vector<float> logits, values;
        check(ex.receive(1, gen, logits, values), name + ": received");
        bool ok = logits.size() == w.logits && values.size() == w.values;
        for (std::size_t i = 0; ok && i < w.logits; ++i) ok = logits[i] == static_cast<float>(i);
        for (std::size_t i = 0; ok && i < w.values; ++i) ok = values[i] == 100.0f + static_cast<float>(i);
        check(ok, name + ": every logit and value into the vectors");
      } else {
        float logits[kMaxLogits], values[4];
        std::size_t n_logits = 0, n_values = 0;
        check(ex.receive(1, gen, logits, kMaxLogits, n_logits, values, 4, n_values), name + ": received");
        bool ok = n_logits == w.logits && n_values == w.values;
        for (std::size_t i = 0; ok && i < 4; ++i) ok = values[i] == 100.0f + static_cast<float>(i);
        check(ok, name + ": the counts and the first four values into the buffers");
      }
    }
    const float copy[kRequestFloats] = {};
    ex.submit_copy(1, copy);
    check(ex.take(4).players == std::vector<std::int8_t>{0}, name + ": a copied request has player 0");
  }
}

// A receive whose deadline passes returns false and keeps the request
// outstanding: the reply that comes later is the one it then reads.
void a_deadline_leaves_the_request_waiting() {
  Exchange ex(1);
  const auto gen = ex.open(0);
  ex.submit(0, gen, 0);
  std::vector<float> logits, values;
  check(!ex.receive(0, gen, logits, values, runner::deadline_after(std::chrono::milliseconds(5))),
        "nothing answered before the deadline");
  check(ex.queued() == 1, "the request is still queued");
  answer(ex, ex.take(1), 2, 4);
  check(ex.receive(0, gen, logits, values, runner::deadline_after(std::chrono::seconds(5))) && logits.size() == 2,
        "the later reply is read");
}

// A game thread waits for its reply; its slot is released and opened again,
// and the new game queues a request, all before the waiter looks again: the
// waiter wakes (ExchangeClosed) without waiting for the new game's reply, and
// the new game's reply reaches only the new game.
void a_released_waiter_wakes_though_its_id_is_busy_again() {
  Exchange ex(1, std::chrono::nanoseconds(0));
  const auto old_gen = ex.open(0);
  ex.submit(0, old_gen, 0);
  std::string woke;
  std::thread waiter([&] {
    std::vector<float> logits, values;
    try {
      ex.receive(0, old_gen, logits, values);
      woke = "a reply";
    } catch (const ExchangeClosed& e) {
      woke = e.what();
    }
  });
  // Let it sleep (not needed for the outcome, only to test the sleeping path).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ex.release(0, old_gen);
  const auto new_gen = ex.open(0);
  ex.submit(0, new_gen, 2);
  waiter.join();  // hangs (until the test's timeout) if the waiter slept through
  check(woke == "id 0 was released while waiting for its reply", "the waiter woke released: " + woke);
  check(new_gen == old_gen + 1, "generations count the opens");
  const auto batch = ex.take(1);
  check(batch.generations == std::vector<std::uint64_t>{new_gen}, "the new game's request is served");
  answer(ex, batch, 1, 4);
  std::vector<float> logits, values;
  check(ex.receive(0, new_gen, logits, values), "the new game reads its reply");
}

}  // namespace

// A batch taken with a reader hands each request to it in the batch's order,
// with its row and player, and copies no planes of its own.
void a_reader_sees_each_request_as_it_leaves_its_slot() {
  Exchange ex(3);
  std::vector<std::uint64_t> gens;
  for (std::int32_t id : {2, 0, 1}) {
    gens.push_back(ex.open(id));
    float* planes = ex.request_buffer(id, gens.back());
    for (std::size_t i = 0; i < kRequestFloats; ++i) planes[i] = static_cast<float>(id * 10 + i % 3);
    ex.submit(id, gens.back(), static_cast<std::uint8_t>(id + 1));
  }
  std::vector<std::string> seen;
  const auto batch = ex.next_batch(2, std::chrono::nanoseconds(0), std::chrono::seconds(5),
                                   [&](std::size_t row, const float* planes, std::uint8_t player) {
                                     seen.push_back(std::to_string(row) + ":" + std::to_string(planes[0]) + "/" +
                                                    std::to_string(planes[kRequestFloats - 1]) + ":" +
                                                    std::to_string(player));
                                   });
  check(batch.ids == std::vector<std::int32_t>{2, 0} && batch.players == std::vector<std::int8_t>{3, 1} &&
            batch.generations == std::vector<std::uint64_t>{gens[0], gens[1]},
        "a read batch names its slots, generations and players");
  check(seen == std::vector<std::string>{"0:20.000000/21.000000:3", "1:0.000000/1.000000:1"},
        "the reader saw each request with its row and player, in order");
  check(!batch.planes, "a read batch holds no planes");
  check(ex.take(2).ids == std::vector<std::int32_t>{1}, "the request left in the queue comes next");
}

int main() {
  replies_of_every_width();
  a_reader_sees_each_request_as_it_leaves_its_slot();
  a_deadline_leaves_the_request_waiting();
  a_released_waiter_wakes_though_its_id_is_busy_again();
  if (failures) {
    std::printf("%d check(s) failed\n", failures);
    return 1;
  }
  std::printf("exchange: all checks passed\n");
  return 0;
}
