/*
 * Runs the watchdog script from a detached thread that loops until the process ends. The setting
 * is read once at the start, so changing it later neither starts nor stops the loop.
 */
#include "vesk/core/vwatchdog.h"

#include <thread>

#include "platform/command.h"
#include "platform/sysinfo.h"
#include "vesk/core/vcacheconfig.h"
#include "vesk/core/vlog.h"

namespace vesk {

bool VWatchDogStart(VWatchDogIntervals intervals) {
  const int watchdog = cacheCofig().GetWatchDog();
  LA().Print("VWatchDogStart os:%s, watchdog:%d\n", platform::kBuildOS, watchdog);
  if (watchdog == 0) return true;
  LA().Print("watch start\n");
  std::thread(watchDogwatch, intervals).detach();
  return true;
}

void watchDogwatch(VWatchDogIntervals intervals) {
  LA().Print("watch first wait 30s\n");
  std::this_thread::sleep_for(intervals.firstWait);
  for (;;) {
    LA().Print("check watch\n");
    // A failed run is only logged; the next one follows after the usual interval.
    if (const auto err = platform::RunScript("watchdog")) {
      LA().ErrorPrint("check watchdog.bat cmd error:%s\n", err.Text());
    }
    std::this_thread::sleep_for(intervals.interval);
  }
}

}  // namespace vesk
