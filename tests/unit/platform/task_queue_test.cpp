/*
 * Drives the queue with tasks that block on a shared gate, so a test can fix which tasks run and
 * which wait before it checks the queue's answers. Tasks report their start and end through the
 * gate's counters, and the test thread waits on those instead of sleeping. The last test uses the
 * lifetime of a captured pointer to see when a waiting task is dropped.
 */
#include "platform/task_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// Tasks that run until the test opens the gate.
struct Gate {
  // Guards open, started and ran.
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  int started = 0;
  std::vector<std::string> ran;

  // The task keeps a pointer to this gate, so the gate must outlive the queue: tests declare it
  // first, and the queue is then destroyed before it.
  std::function<void()> Task(std::string name) {
    return [this, name] {
      std::unique_lock lock(mu);
      ++started;
      changed.notify_all();
      // Waiting releases the mutex, which lets other tasks count themselves as started and lets
      // Open take the lock.
      changed.wait(lock, [&] { return open; });
      ran.push_back(name);
      changed.notify_all();
    };
  }
  // The condition is evaluated with the mutex held, so it may read the fields directly; false
  // means 10 seconds passed without it.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
};

TEST(TaskQueue, RunsAFixedNumberAtOnceKeepsABoundedQueueAndDropsRepeats) {
  Gate gate;
  TaskQueue queue(2, 2);
  EXPECT_EQ(queue.Post("a", gate.Task("a")), TaskQueue::Posted::kQueued);
  EXPECT_EQ(queue.Post("b", gate.Task("b")), TaskQueue::Posted::kQueued);
  // Until both have started, "a" or "b" might still take up a waiting place and "c" or "d" could
  // be refused.
  ASSERT_TRUE(gate.WaitFor([&] { return gate.started == 2; }));
  // Both threads are busy: two more wait, a fifth is refused.
  EXPECT_EQ(queue.Post("c", gate.Task("c")), TaskQueue::Posted::kQueued);
  EXPECT_EQ(queue.Post("d", gate.Task("d")), TaskQueue::Posted::kQueued);
  EXPECT_EQ(queue.Post("e", gate.Task("e")), TaskQueue::Posted::kFull);
  // A key that runs or waits is not queued twice.
  EXPECT_EQ(queue.Post("a", gate.Task("a2")), TaskQueue::Posted::kDuplicate);
  EXPECT_EQ(queue.Post("c", gate.Task("c2")), TaskQueue::Posted::kDuplicate);
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([&] { return gate.ran.size() == 4; }));
  // Two threads finish in no fixed order, so the names are sorted first.
  std::sort(gate.ran.begin(), gate.ran.end());
  EXPECT_EQ(gate.ran, (std::vector<std::string>{"a", "b", "c", "d"}));
  // Once a task has ended, its key may be queued again.
  ASSERT_TRUE([&] {
    // A task records its name before it returns, so its key may still be taken for a moment; hence
    // the retries.
    for (int i = 0; i < 1000; ++i) {
      if (queue.Post("a", [] {}) == TaskQueue::Posted::kQueued) return true;
      std::this_thread::yield();
    }
    return false;
  }());
}

TEST(TaskQueue, WaitingTasksRunInTheOrderTheyCame) {
  Gate gate;
  TaskQueue queue(1, 3);
  // Three waiting places hold all three tasks even if the thread has not yet taken the first.
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(queue.Post(name, gate.Task(name)), TaskQueue::Posted::kQueued);
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([&] { return gate.ran.size() == 3; }));
  EXPECT_EQ(gate.ran, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TaskQueue, EndingDropsWaitingTasksAndWaitsForRunningOnes) {
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> waitingTask = token;
  std::atomic<bool> started{false};
  std::atomic<bool> runningEnded{false};
  bool waitingRan = false;
  {
    TaskQueue queue(1, 4);
    // Runs until the waiting task is dropped, which only the queue's end does.
    ASSERT_EQ(queue.Post("run",
                         [&] {
                           started = true;
                           const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                           // The deadline lets the task end, and the test fail, if the waiting
                           // task is never dropped.
                           while (!waitingTask.expired() && std::chrono::steady_clock::now() < deadline) {
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           }
                           runningEnded = true;
                         }),
              TaskQueue::Posted::kQueued);
    // Moving the token makes this task its only owner, so the weak pointer expires once the task
    // is destroyed.
    ASSERT_EQ(queue.Post("wait", [&, token = std::move(token)] { waitingRan = true; }), TaskQueue::Posted::kQueued);
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(waitingTask.expired());
  EXPECT_TRUE(runningEnded);
  EXPECT_FALSE(waitingRan);
}

}  // namespace
}  // namespace platform
