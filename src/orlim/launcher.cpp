/*
 * Picks the application package under the user's home and starts the runtime on it as a detached
 * process. A run takes the instance lock, opens its log, reads the run record and passes the
 * recorded process id to the upgrade check. A package just upgraded, or one holding upgrade.ok, is
 * started in place; otherwise the shipped one is unpacked first. Failures are logged, not returned
 * to the caller of the run.
 */
#include "orlim/launcher.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "orlim/fileops.h"
#include "orlim/runinfo.h"
#include "orlim/stdlogger.h"
#include "orlim/unzip.h"
#include "platform/files.h"
#include "platform/flags.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sysinfo.h"

namespace orlim {

namespace {

// Sends the log back to standard error, closing the run's file, on every way
// out of a run.
struct LogFileScope {
  ~LogFileScope() { logger().ResetOutput(); }
};

}  // namespace

// A failed home lookup is not reported here: its error stays in `home` until getUserPath needs the
// value.
LaunchEnv LaunchEnv::FromProcess(int argc, char** argv) {
  LaunchEnv env;
  env.args = platform::ProgramArgs(argc, argv);
  env.home = platform::UserHomeDir();
  env.executablePath = platform::ExecutablePath();
  env.parentPid = platform::ParentPid();
  return env;
}

void Launcher::Run() {
  auto lock = platform::InstanceLock::Acquire(kInstanceLockName);
  // Checked before openLog, which deletes the old log: a second launcher would otherwise remove
  // the file the first is writing.
  if (lock.state() == platform::InstanceLock::State::kTakenByOther) {
    logger().Printf("Another instance is already running, exiting...");
    return;
  }

  // Declared after the lock, so it is destroyed first and the log is reset while the lock object
  // still exists.
  LogFileScope log_scope;
  const std::string logPath = getUserPath(".vesk/logs/orlim.txt");
  openLog(logPath);

  const std::string appUpdatePackageFile = getUserPath(".vesk/package.nw.zip");
  const std::string appDirPath = getUserPath(".vesk/package.nw");
  const std::string appRunInfoFile = getUserPath(".vesk/package.nw/run.json");
  const std::string appUpgradeOkFile = getUserPath(".vesk/package.nw/upgrade.ok");
  logger().Printf("orlim start....Args%s", listText(env_.args));
  logger().Printf("logPath: %s", logPath);
  logger().Printf("appUpdatePackageFile: %s", appUpdatePackageFile);
  logger().Printf("appDirPath: %s", appDirPath);
  logger().Printf("appRunInfoFile: %s", appRunInfoFile);

  // Must precede the upgrade check, which takes the recorded PID as an argument.
  const RunJson runInfo = GetRunInfoJson(appRunInfoFile);
  const bool upgraded =
      checkUpgrade(appUpdatePackageFile, appDirPath, runInfo.PID, env_.parentPid, env_.parentExitDelay);

  if (runTest()) {
    logger().Printf("orlim run in test *************");
    return;
  }

  const std::string nwexepath = getInstallPath(kRuntimeName + std::string(platform::kExecutableSuffix));
  // The marker is consulted only when this run did not upgrade.
  if (upgraded) {
    startApp(nwexepath, appDirPath);
  } else if (fileExists(appUpgradeOkFile)) {
    logger().Printf("appUpgradeOkFile check success %s", appUpgradeOkFile);
    startApp(nwexepath, appDirPath);
  } else {
    logger().Printf("appUpgradeOkFile check failed %s", appUpgradeOkFile);
    // A failed unpacking starts nothing, so the runtime never gets a directory that may be half
    // filled.
    if (platform::Error err = useInstallApp(kShippedPackage, appDirPath)) {
      logger().Printf("useInstallApp failed: %s", err.Text());
    } else {
      startApp(nwexepath, appDirPath);
    }
  }
}

// Each run's log replaces the previous one. When the file cannot be opened
// the lines of this run are lost.
void Launcher::openLog(const std::string& logPath) {
  // A log that cannot be deleted is written over.
  if (fileExists(logPath)) (void)deleteFile(logPath);
  const std::string logDir = platform::SplitPath(logPath).first;
  if (platform::Error err = platform::MakeDirAll(logDir, 0755)) {
    logger().Printf("logPath MkdirAll %s failed: %s", logDir, err.Text());
  }
  auto file = platform::File::Open(logPath, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenAppend, 0666);
  if (file.err) logger().Printf("logPath OpenFile %s failed: %s", logPath, file.err.Text());
  // Comes last, so that the failures above still reach the previous output.
  logger().SetOutput(std::move(file.value));
}

std::vector<std::string> Launcher::options() const {
  // Keeps begin() + 1 from passing the end of an empty list.
  if (env_.args.empty()) return {};
  return {env_.args.begin() + 1, env_.args.end()};
}

// Parses the options in normal runs too. Only mode "test" starts the given runtime and package and
// returns true, which ends Run; otherwise both paths are just logged.
bool Launcher::runTest() {
  std::string mode, nwexepath, appPath;
  platform::FlagSet flags(env_.args.empty() ? std::string() : env_.args[0]);
  flags.StringVar(&mode, "m", "", "mode");
  flags.StringVar(&nwexepath, "nw", "", "nwexepath");
  flags.StringVar(&appPath, "app", "", "appPath");
  platform::ParseOrExit(flags, options());

  logger().Printf("args mode=%s", mode);
  logger().Printf("args nwexepath=%s", nwexepath);
  logger().Printf("args appPath=%s", appPath);
  if (mode != "test") return false;
  startApp(nwexepath, appPath);
  return true;
}

void Launcher::startApp(const std::string& nwexepath, const std::string& appPath) {
  logger().Printf("startApp path=%s", appPath);
  // Bytes that are not UTF-8 become U+FFFD, so encoding cannot fail.
  const std::string jsonargs =
      nlohmann::json(options()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  const std::string nwapp = "--nwapp=" + appPath;
  const std::string bootpath = "--bootpath=" + getBootAppPath();
  const std::string bootver = std::string("--bootver=") + kBootVersion;
  // The launcher's own options travel as one argument holding a compact JSON array: -m test
  // becomes --bootargs=["-m","test"], and no options give [].
  const std::string bootargs = "--bootargs=" + jsonargs;
  logger().Printf("startApp nwexepath=%s", nwexepath);
  logger().Printf("startApp nwapp=%s", nwapp);
  logger().Printf("startApp bootpath=%s", bootpath);
  logger().Printf("startApp bootver=%s", bootver);
  logger().Printf("startApp bootargs=%s", bootargs);

  // The runtime's path is passed twice, as the program to start and as the first entry of its
  // argument list.
  if (platform::Error err = platform::StartDetached(nwexepath, {nwexepath, nwapp, bootpath, bootver, bootargs})) {
    logger().Printf("startApp failed: %s", err.Text());
  }
}

platform::Error Launcher::useInstallApp(const std::string& sourcePath, const std::string& appDirPath) {
  logger().Printf("useInstallApp %s => %s", sourcePath, appDirPath);
  if (platform::Error err = unzip(getInstallPath(sourcePath), appDirPath)) {
    logger().Printf("installPath unzip failed: %s", err.Text());
    return err;
  }
  return {};
}

// Gives an empty string when the home directory is unknown.
std::string Launcher::getUserPath(const std::string& path) {
  if (env_.home.err) {
    logger().Printf("getUserPath failed: %s", env_.home.err.Text());
    return {};
  }
  return platform::JoinPath(env_.home.value, platform::NativePath(path));
}

// Works from the name the launcher was invoked by, not from executablePath: ./orlim run in
// /opt/app gives /opt/app/orlim.
std::string Launcher::getBootAppPath() {
  const std::string arg0 = env_.args.empty() ? std::string() : env_.args[0];
  if (platform::IsAbsPath(arg0)) return platform::CleanPath(arg0);
  // With an error_code, current_path does not throw on a file system error; the empty result then
  // leaves --bootpath= without a value.
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) {
    logger().Printf("get appPath %s", ec.message());
    return {};
  }
  return platform::JoinPath(cwd, arg0);
}

// Resolves against the launcher's own directory, not the working directory: x.zip beside
// /opt/app/orlim is /opt/app/x.zip.
std::string Launcher::getInstallPath(const std::string& ipath) {
  logger().Printf("getInstallPath ipath=%s", ipath);
  if (env_.executablePath.empty()) logger().Printf("getInstallPath %s", "the launcher's own path is unknown");
  const std::string installPath = platform::JoinPath(platform::SplitPath(env_.executablePath).first, ipath);
  logger().Printf("installPath=%s", installPath);
  return installPath;
}

}  // namespace orlim
