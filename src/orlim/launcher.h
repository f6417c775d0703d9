// The launcher's run: single instance, log, upgrade or install, app start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "orlim/upgrade.h"
#include "platform/error.h"

namespace orlim {

inline constexpr char kInstanceLockName[] = "bootapp";
inline constexpr char kBootVersion[] = "1.1.5";
// The NW.js runtime beside the launcher, its name without the platform's program suffix.
inline constexpr char kRuntimeName[] = "nw";
inline constexpr char kShippedPackage[] = "package.nw.zip";

// What the launcher learns from its process and the system.
struct LaunchEnv {
  std::vector<std::string> args;       // the whole command line, program name first
  platform::Result<std::string> home;  // the user's home directory
  std::string executablePath;          // the launcher's own file; empty when unknown
  int64_t parentPid = 0;
  std::chrono::nanoseconds parentExitDelay = kParentExitDelay;

  static LaunchEnv FromProcess(int argc, char** argv);
};

class Launcher {
 public:
  explicit Launcher(LaunchEnv env) : env_(std::move(env)) {}

  // The whole run. Bad options end the process with status 2, -h/-help with 0.
  void Run();

  // Parses the options; in test mode starts the given runtime and app and
  // returns true.
  bool runTest();
  // Starts the runtime for the app directory and does not wait for it.
  void startApp(const std::string& nwexepath, const std::string& appPath);
  // Installs the archive `sourcePath`, found beside the launcher, into `appDirPath`.
  platform::Error useInstallApp(const std::string& sourcePath, const std::string& appDirPath);

  // The home directory joined with `path`; empty when the home is unknown.
  std::string getUserPath(const std::string& path);
  // The absolute form of the launcher's argument 0; empty when that fails.
  std::string getBootAppPath();
  // The launcher's directory joined with `ipath`.
  std::string getInstallPath(const std::string& ipath);

 private:
  std::vector<std::string> options() const;
  void openLog(const std::string& logPath);

  LaunchEnv env_;
};

}  // namespace orlim
