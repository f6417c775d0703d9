// A counting semaphore and a countdown built on one mutex and one condition
// variable. The standard library's own versions lose wake-ups under
// contention in the libstdc++ this project builds with (a waiter can sleep
// forever after a release), most often on Windows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ybase::yutil {

class Semaphore {
 public:
  explicit Semaphore(int64_t count) : count_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ > 0; });
    --count_;
  }
  bool try_acquire() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return false;
    --count_;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_;
};

class Countdown {
 public:
  explicit Countdown(int64_t count) : count_(count) {}
  Countdown(const Countdown&) = delete;
  Countdown& operator=(const Countdown&) = delete;

  void count_down() {
    std::lock_guard lock(mu_);
    // Waiters are woken under the lock: one of them may destroy this object
    // as soon as it sees zero.
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_;
};

}  // namespace ybase::yutil
