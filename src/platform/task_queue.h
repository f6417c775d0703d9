// A fixed number of threads that run queued tasks in order. At most a fixed
// number of tasks wait, and a task whose key is waiting or running is not
// queued again, so a flood of the same work costs nothing and a flood of
// different work is dropped instead of held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class TaskQueue {
 public:
  enum class Posted {
    kQueued,     // it runs when a thread is free
    kDuplicate,  // a task of the same key waits or runs: this one is dropped
    kFull,       // too many tasks wait: this one is dropped
  };

  // The threads start with the first task.
  TaskQueue(size_t threads, size_t maxWaiting);
  // Drops the waiting tasks and waits for the running ones.
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  Posted Post(const std::string& key, std::function<void()> task);

 private:
  struct Task {
    std::string key;
    std::function<void()> run;
  };
  void work();

  const size_t threadCount;
  const size_t maxWaiting;
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<Task> waiting;
  std::set<std::string> keys;  // of the tasks waiting or running
  std::vector<std::thread> threads;
  bool stopping = false;
};

}  // namespace platform
