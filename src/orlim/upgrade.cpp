#include "orlim/upgrade.h"

#include <thread>

#include "orlim/fileops.h"
#include "orlim/stdlogger.h"
#include "orlim/unzip.h"
#include "platform/process.h"

namespace orlim {

bool checkUpgrade(const std::string& upgradeFile, const std::string& dest, int64_t pid, int64_t parentPid,
                  std::chrono::nanoseconds parentExitDelay) {
  logger().Printf("pid=%d,ppid=%d", pid, parentPid);
  logger().Printf("checkUpgrade: %s > %s", upgradeFile, dest);
  if (!fileExists(upgradeFile)) {
    logger().Printf("no upgrade file: %s", upgradeFile);
    return false;
  }
  if (pid == parentPid) {
    logger().Printf("delayTime=%d", int64_t(parentExitDelay.count()));
    std::this_thread::sleep_for(parentExitDelay);
  }
  if (checkPidIsRun(pid)) return false;

  logger().Printf("upgrade start-----------");
  if (platform::Error err = unzip(upgradeFile, dest)) {
    logger().Printf("upgrade failed: %s", err.Text());
    (void)deleteFile(upgradeFile);  // a package left behind is tried again at the next start
    return false;
  }
  logger().Printf("upgrade success %s", upgradeFile);
  (void)deleteFile(upgradeFile);  // a package left behind is tried again at the next start
  return true;
}

bool checkPidIsRun(int64_t pid) {
  logger().Printf("checkPidIsRun pid=: %d", pid);
  // A missing run record gives process 0, which the system reports as
  // running, so an upgrade waits until the app has recorded itself.
  auto running = platform::ProcessExists(pid);
  if (running.err) logger().Printf("checkPidIsRun err: %s", running.err.Text());
  logger().Printf("checkPidIsRun %s", boolText(running.value));
  return running.value;
}

}  // namespace orlim
