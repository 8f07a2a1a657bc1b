// Fibers: resume and yield hand the thread back and forth in order, many fibers keep their own
// stacks (locals survive every switch), an exception thrown and caught inside a fiber across a
// yield stays inside it, and a finished fiber refuses to resume.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/src/fiber.hpp"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL %s\n", what.c_str());
    ++failures;
  }
}

// Uses a few kilobytes of stack per level, so that a shared or too small stack would show.
int deep(int depth, runner::Fiber& self) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth == 0) {
    self.yield();
    return pad[0];
  }
  return deep(depth - 1, self) + pad[0];
}

}  // namespace

int main() {
  {
    std::string trace;
    runner::Fiber a([&] {
      trace += "a1 ";
    });
    a.resume();
    check(a.finished() && trace == "a1 ", "a fiber without a yield runs to its end in one resume");
    bool refused = false;
    try {
      a.resume();
    } catch (const std::logic_error&) {
      refused = true;
    }
    check(refused, "a finished fiber refuses to resume");
  }
  {
    std::string trace;
    std::vector<std::unique_ptr<runner::Fiber>> fibers(2);
    for (int k = 0; k < 2; ++k)
      fibers[k] = std::make_unique<runner::Fiber>([&, k] {
        for (int step = 0; step < 3; ++step) {
          trace += static_cast<char>('a' + k);
          trace += static_cast<char>('0' + step);
          fibers[k]->yield();
        }
      });
    while (!fibers[0]->finished() || !fibers[1]->finished())
      for (auto& f : fibers)
        if (!f->finished()) f->resume();
    check(trace == "a0b0a1b1a2b2", "two fibers take turns in the scheduler's order, got " + trace);
  }
  {
    constexpr int kFibers = 300;
    constexpr int kSteps = 50;
    std::vector<std::unique_ptr<runner::Fiber>> fibers(kFibers);
    std::vector<long> sums(kFibers, 0);
    for (int k = 0; k < kFibers; ++k)
      fibers[k] = std::make_unique<runner::Fiber>([&, k] {
        long local = 0;  // lives on the fiber's stack across every switch
        for (int step = 0; step < kSteps; ++step) {
          local += k * 1000 + step;
          fibers[k]->yield();
        }
        local += deep(40, *fibers[k]) >= 0 ? 0 : 1;
        sums[k] = local;
      }, 512 * 1024);
    for (bool left = true; left;) {
      left = false;
      for (auto& f : fibers)
        if (!f->finished()) {
          f->resume();
          left = true;
        }
    }
    bool ok = true;
    for (int k = 0; k < kFibers; ++k)
      ok = ok && sums[k] == static_cast<long>(k) * 1000 * kSteps + kSteps * (kSteps - 1) / 2;
    check(ok, "every fiber's locals survive the switches");
  }
  {
    std::string caught;
    std::unique_ptr<runner::Fiber> f;
    f = std::make_unique<runner::Fiber>([&] {
      try {
        f->yield();
        throw std::runtime_error("inside");
      } catch (const std::runtime_error& e) {
        caught = e.what();
      }
      f->yield();
    });
    f->resume();
    f->resume();
    check(caught == "inside" && !f->finished(), "an exception thrown after a yield is caught inside the fiber");
    f->resume();
    check(f->finished(), "the fiber ends after its last yield");
  }
  if (failures == 0) std::printf("fiber tests passed\n");
  return failures == 0 ? 0 : 1;
}
