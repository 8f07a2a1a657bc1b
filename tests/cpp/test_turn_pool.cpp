// The native runner's search turns: never more holders than turns, and no thread left
// asleep while a turn is free (threads outnumber the turns and hand them back and forth,
// as game threads do around every evaluation). A lost wake-up shows as a hang, which the
// watchdog turns into a failure.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runner/src/native_games.hpp"

int main() {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done.load()) {
      std::printf("FAIL a thread waited for a turn that was free (no progress in 90 s)\n");
      std::fflush(stdout);
      std::_Exit(1);
    }
  });
  int failures = 0;
  for (const int turns : {1, 2, 3}) {
    runner::TurnPool pool(turns);
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3 * turns + 2; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          pool.acquire();
          const int now = inside.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          if (i % 64 == 0) std::this_thread::yield();
          inside.fetch_sub(1);
          pool.release();
        }
      });
    }
    for (auto& th : threads) th.join();
    if (most.load() > turns) {
      std::printf("FAIL %d turns held by %d threads at once\n", turns, most.load());
      ++failures;
    }
  }
  done.store(true);
  watchdog.join();
  if (failures == 0) std::printf("turn pool: ok\n");
  return failures == 0 ? 0 : 1;
}
