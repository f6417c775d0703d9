#include "ybase/yutil/ysync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ybase::yutil {
namespace {

// Many short holders on few slots: every release must wake a waiter (a lost
// wake-up hangs the test), and no more than the slots are ever held at once.
TEST(Semaphore, ContendedSlotsNeverLoseAWaiterNorOverflow) {
  constexpr int kSlots = 2, kThreads = 8, kRounds = 3000;
  Semaphore slots(kSlots);
  std::atomic<int> held{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        slots.acquire();
        const int now = ++held;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        --held;
        slots.release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), kSlots);
  for (int i = 0; i < kSlots; ++i) EXPECT_TRUE(slots.try_acquire());
  EXPECT_FALSE(slots.try_acquire());
}

TEST(Countdown, WaitEndsWhenTheLastCounts) {
  for (int round = 0; round < 200; ++round) {
    Countdown parts(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { parts.count_down(); });
    parts.wait();
    for (auto& t : threads) t.join();
  }
  Countdown none(0);
  none.wait();
}

}  // namespace
}  // namespace ybase::yutil
