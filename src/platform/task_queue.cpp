/*
 * Post records a task's key and queues it in one locked step; worker threads take tasks from the
 * front, run them unlocked and free the key only afterwards.
 */
#include "platform/task_queue.h"

namespace platform {

TaskQueue::TaskQueue(size_t threads, size_t maxWaiting) : threadCount(threads), maxWaiting(maxWaiting) {}

TaskQueue::~TaskQueue() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    waiting.clear();
  }
  arrived.notify_all();
  // Joined without holding the lock, because each worker must take it again to see stopping and
  // return.
  for (auto& t : threads) t.join();
}

TaskQueue::Posted TaskQueue::Post(const std::string& key, std::function<void()> task) {
  {
    std::lock_guard lock(mu);
    if (keys.contains(key)) return Posted::kDuplicate;
    if (waiting.size() >= maxWaiting) return Posted::kFull;
    keys.insert(key);
    waiting.push_back({key, std::move(task)});
    // Each accepted task adds one thread until threadCount is reached, even if an earlier thread
    // is idle.
    if (threads.size() < threadCount) threads.emplace_back(&TaskQueue::work, this);
  }
  arrived.notify_one();
  return Posted::kQueued;
}

void TaskQueue::work() {
  std::unique_lock lock(mu);
  for (;;) {
    arrived.wait(lock, [&] { return stopping || !waiting.empty(); });
    if (stopping) return;
    Task task = std::move(waiting.front());
    waiting.pop_front();
    lock.unlock();
    task.run();
    task.run = nullptr;  // what the task holds goes before its key is free again
    lock.lock();
    keys.erase(task.key);
  }
}

}  // namespace platform
