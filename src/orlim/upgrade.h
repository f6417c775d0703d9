// Applying a downloaded upgrade archive of the app package.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orlim {

// How long the launcher gives the app to end when the app itself started it.
inline constexpr std::chrono::nanoseconds kParentExitDelay = std::chrono::seconds(2);

// Extracts `upgradeFile` into `dest` unless the app process `pid` still runs
// (the archive then waits for a later start). An archive that was tried is
// deleted whether or not it worked. Returns true when `dest` now holds the
// upgrade. `parentPid` is the launcher's parent process; when it is the app,
// the app gets `parentExitDelay` to end first.
bool checkUpgrade(const std::string& upgradeFile, const std::string& dest, int64_t pid, int64_t parentPid,
                  std::chrono::nanoseconds parentExitDelay = kParentExitDelay);

// Whether process `pid` runs. A test that fails counts as not running.
bool checkPidIsRun(int64_t pid);

}  // namespace orlim
