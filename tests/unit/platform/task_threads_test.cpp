#include "platform/task_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform {
namespace {

// Tasks that each wait until all of them have started: they finish only if
// none waits for another to end.
TEST(TaskThreads, TasksNeverWaitForEachOther) {
  struct Gate {
    std::mutex mu;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
  };
  // The second batch is larger than the first: part of it runs on the
  // first batch's idle threads, part on new ones.
  for (const int batch : {3, 5}) {
    SCOPED_TRACE(batch);
    auto gate = std::make_shared<Gate>();  // outlives a test that gives up on its tasks
    for (int i = 0; i < batch; ++i) {
      RunDetached([gate, batch] {
        std::unique_lock lock(gate->mu);
        ++gate->started;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->started == batch; });
        ++gate->finished;
        gate->changed.notify_all();
      });
    }
    std::unique_lock lock(gate->mu);
    EXPECT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->finished == batch; }))
        << gate->started << " started, " << gate->finished << " finished";
  }
}

}  // namespace
}  // namespace platform
