// Runs detached tasks, each on a thread of its own, reusing threads that
// finished a task a short while ago: starting a thread costs more than a
// short task does.
#pragma once

#include <cstddef>
#include <functional>

namespace platform {

constexpr size_t kMaxTaskThreads = 256;

// Starts `task` at once on an idle thread, or on a new one when none is
// idle: tasks never wait for each other, so one that blocks for long holds
// up nobody. The threads are bounded (kMaxTaskThreads): beyond the bound a
// task waits for a thread, so callers bound their own tasks below it. A
// thread left idle for 10 seconds ends.
void RunDetached(std::function<void()> task);

}  // namespace platform
