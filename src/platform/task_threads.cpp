#include "platform/task_threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

namespace {

constexpr auto kIdleThreadLife = std::chrono::seconds(10);

struct TaskThreads {
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<std::function<void()>> tasks;  // started, not yet taken by a thread
  size_t idle = 0;                          // threads waiting for a task
  size_t alive = 0;                         // threads started and not ended
};

TaskThreads& taskThreads() {
  // Never destroyed: idle threads wait on it until the process ends.
  static auto* const threads = new TaskThreads;
  return *threads;
}

void work(TaskThreads& threads) {
  std::unique_lock lock(threads.mu);
  for (;;) {
    if (threads.tasks.empty()) {
      ++threads.idle;
      const bool got = threads.arrived.wait_for(lock, kIdleThreadLife, [&] { return !threads.tasks.empty(); });
      --threads.idle;
      if (!got) {
        --threads.alive;
        return;
      }
    }
    auto task = std::move(threads.tasks.front());
    threads.tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the thread idles
    lock.lock();
  }
}

}  // namespace

void RunDetached(std::function<void()> task) {
  auto& threads = taskThreads();
  {
    std::lock_guard lock(threads.mu);
    threads.tasks.push_back(std::move(task));
    // Each waiting task has an idle thread of its own to wake, or waits for
    // one once the threads are at their bound.
    if (threads.tasks.size() <= threads.idle || threads.alive >= kMaxTaskThreads) {
      threads.arrived.notify_one();
      return;
    }
    ++threads.alive;
  }
  std::thread(work, std::ref(threads)).detach();
}

}  // namespace platform
