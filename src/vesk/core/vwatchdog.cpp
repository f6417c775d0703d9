#include "vesk/core/vwatchdog.h"

#include <thread>

#include "platform/command.h"
#include "vesk/core/vcacheconfig.h"
#include "vesk/core/vlog.h"

namespace vesk {

namespace {
#if defined(_WIN32)
const char* const kOS = "windows";
#elif defined(__APPLE__)
const char* const kOS = "darwin";
#else
const char* const kOS = "linux";
#endif
}  // namespace

bool VWatchDogStart(VWatchDogIntervals intervals) {
  const int watchdog = cacheCofig().GetWatchDog();
  LA().Print("VWatchDogStart os:%s, watchdog:%d\n", kOS, watchdog);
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
    if (const auto err = platform::RunScript("watchdog")) {
      LA().ErrorPrint("check watchdog.bat cmd error:%s\n", err.Text());
    }
    std::this_thread::sleep_for(intervals.interval);
  }
}

}  // namespace vesk
