// The watchdog: runs the deployment's watchdog script periodically while the
// service runs.
#pragma once

#include <chrono>

namespace vesk {

struct VWatchDogIntervals {
  std::chrono::nanoseconds firstWait = std::chrono::seconds(30);  // before the first run
  std::chrono::nanoseconds interval = std::chrono::seconds(10);   // from the end of a run to the next
};

// Starts the watchdog's task unless the configuration's Watchdog is 0.
// Always true.
bool VWatchDogStart(VWatchDogIntervals intervals = {});

// The watchdog's task: never returns.
[[noreturn]] void watchDogwatch(VWatchDogIntervals intervals);

}  // namespace vesk
