/*
 * Takes the service through its life. VProxyInit creates the log, the configuration defaults and
 * the report queue, VProxySetConfig fills the configuration, and VProxyRun hands a copy of it to
 * the store, starts the background work and then listens. VProxyExit closes the traffic first and
 * the log last. Settings for the store belong between init and run, because its environment is
 * built once inside VProxyRun.
 */
#include "vesk/core/vproxy.h"

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/strconv.h"
#include "platform/sysinfo.h"
#include "vesk/preload/downloader.h"
#include "vesk/preload/logger.h"
#include "vesk/core/vcacheconfig.h"
#include "vesk/core/vglobalstat.h"
#include "vesk/store/vcachemgr.h"
#include "vesk/front/vcacheserver.h"
#include "vesk/store/vdisklrumgr.h"
#include "vesk/front/vpreloadmgr.h"
#include "vesk/verrors/verrors.h"
#include "vesk/core/vlog.h"
#include "vesk/core/vreportmgr.h"
#include "vesk/core/vtimelimits.h"
#include "vesk/core/vwatchdog.h"

namespace vesk {

namespace {

const char* const kChangeLog =
    "2.12.3 2026-11-20 identity query keys only on cached fetches\n"
    "2.12.2 2026-09-02 continued download after the client leaves\n"
    "2.12.1 2026-06-15 HLS first-segment preload\n"
    "2.12.0 2026-03-10 byte-range cache copies\n"
    "2.11.0 2025-12-01 LRU cleaner keeps the cache within the free space";


// The store's reports go to the report queue and the counters.
class ServiceStoreReports final : public VStoreReports {
 public:
  void ResDown(const std::string& url, int statusCode, const std::string& reason) override {
    reportMgr().ReportResDown(url, statusCode, reason);
  }
  void DiskSlow(const std::string& file) override { reportMgr().ReportDiskSlow(file); }
  void DiskFull(const std::string& reason) override { reportMgr().ReportDiskFull(reason); }
  void CountNotFound() override { VGStat().IncR404(); }
  void CountServerError() override { VGStat().IncR5XX(); }
  void CountDeleted() override { VGStat().IncDelete(); }
  // IncCacheSize rounds each call down to whole KB, so a call with 1500 bytes adds 1.
  void CountContinuedBytes(int64_t bytes) override { VGStat().IncCacheSize(bytes); }
};

// The store's environment from the configuration.
VStoreEnv storeEnv() {
  // Used by request and download tasks to the end of the process: never destroyed.
  static auto* const reports = new ServiceStoreReports;
  const auto& config = cacheCofig();
  VStoreEnv env;
  env.cacheRoot = config.GetCachePath();
  env.targetHost = config.GetTargetHost();
  // The prefix is derived from the host just copied, so the two always belong together within one
  // environment.
  env.keyPrefix = VCacheKeyPrefix(env.targetHost);
  env.userAgent = kProxyVersion;
  env.upstream = VGetHttpClient();
  env.uses = &diskLRUMgr();
  env.reports = reports;
  // Reads the default held by the fresh VStoreEnv and writes back the scaled value. Doing this
  // twice on the same environment would apply the factor twice.
  env.continueStallLimit = VTimeLimit(env.continueStallLimit);
  env.continueTotalLimit = VTimeLimit(env.continueTotalLimit);
  return env;
}

// Parses first and calls the chosen setter only on success, so a bad number leaves the earlier
// value in place and the caller gets the parse error.
platform::Error setInt(const std::string& value, void (VCacheCofing::*setter)(int)) {
  auto parsed = platform::ParseInt(value, 32);
  if (parsed.err) return parsed.err;
  (cacheCofig().*setter)(int(parsed.value));
  return {};
}

}  // namespace

// The log comes first because the later steps print to it and the report queue takes its agent
// from the log base. Configuration defaults are set here, so a debugMode or screenNO given earlier
// would be overwritten.
platform::Error VProxyInit(const std::string& log_dir) {
  // Without the directory the log base writes to stdout only.
  (void)platform::MakeDirAll(log_dir);
  const auto& vlog = LL(log_dir);
  vlog.logAgent.Print("start %s\n", kProxyVersion);
  vlog.logAgent.Print("%s\n", kChangeLog);
  vlog.logAgent.Print("goarch:%s,goos:%s\n", platform::kBuildArch, platform::kBuildOS);
  vlog.logAgent.Print("file:%s\n", platform::ExecutablePath());
  vlog.logAgent.Print("logPath:%s\n", log_dir);
  vlog.logAgent.Print("VProxyInit\n");
  cacheCofig().Init();
  reportMgr().Init();
  vlog.logAgent.Print("VProxyInit success rand:%d\n", 42237);
  return {};
}

// Keys must match exactly, including case. Text settings are stored as they come and return no
// error; number settings go through setInt and can fail.
platform::Error VProxySetConfig(const std::string& key, const std::string& value) {
  LA().Print("VProxySetConfig key:%s, value:%s\n", key, value);
  auto& config = cacheCofig();
  if (key == "cachePath") {
    config.SetCachePath(value);
  } else if (key == "targetHost") {
    config.SetTargetHost(value);
  } else if (key == "userId") {
    config.SetUserId(value);
  } else if (key == "enterpriseId") {
    config.SetEnterpriseId(value);
  } else if (key == "proxyPort") {
    return setInt(value, &VCacheCofing::SetProxyPort);
  } else if (key == "debugMode") {
    return setInt(value, &VCacheCofing::SetDebugMode);
  } else if (key == "screenNO") {
    return setInt(value, &VCacheCofing::SetScreenNO);
  } else if (key == "watchdog") {
    return setInt(value, &VCacheCofing::SetWatchdog);
  } else {
    // An unknown key changes nothing.
    return verrors::UNKOWN;
  }
  return {};
}

platform::Error VProxyRun() {
  LA().Print("VProxyRun start\n");

  // One environment serves both the cache manager and the disk cleaner, so they work with the same
  // root directory and key prefix.
  const VStoreEnv env = storeEnv();
  cacheMgr().Init(LB(), env);
  preload::Init(LB());
  diskLRUMgr().Init(LB(), env);
  preloadMgr().Init(LB());

  VWatchDogStart();
  diskLRUMgr().Run();

  // Created and started last, so that the managers a request may need are initialised before the
  // port opens. The error part can be ignored because CreateVCacheServer always returns an empty
  // one.
  auto server = CreateVCacheServer().value;
  if (platform::Error err = server->Start()) {
    LA().Print("VProxyRun error:%s\n", err);
    return err;
  }
  LA().Print("VProxyRun success\n");
  return {};
}

// Stops the server before the HTTP clients.
platform::Error VProxyExit() {
  LA().Print("VProxyRun VProxyExit\n");
  cacheServer().Stop();
  // No request or download waits on the target host any longer.
  VGetHttpClient()->Shutdown();
  preload::downloadClient()->Shutdown();
  // Gives tasks released by the two shutdowns a second to finish and write their last lines before
  // the log base stops.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (auto base = LB()) base->Stop();
  return {};
}

ServiceDirs FindServiceDirs(const std::string& program_path) {
  ServiceDirs dirs;
  dirs.home = platform::GetEnv("HOME");
  if (dirs.home.empty()) dirs.home = platform::GetEnv("USERPROFILE");
  if (dirs.home.empty()) {
    const std::string drive = platform::GetEnv("HOMEDRIVE");
    const std::string path = platform::GetEnv("HOMEPATH");
    if (!drive.empty() && !path.empty()) dirs.home = drive + path;
  }
  const std::string sep(1, platform::kPathSeparator);
  if (!dirs.home.empty()) {
    // With home "/home/u" and separator "/", the cache goes to "/home/u/.vesk/cache/".
    dirs.cache_dir = dirs.home + sep + ".vesk" + sep + "cache" + sep;
    dirs.log_dir = dirs.home + sep + ".vesk" + sep + "logs" + sep;
  } else {
    std::string program_dir = platform::SplitPath(program_path).first;
    // A bare program name has no directory part, so the current one is used, giving "./cache/"
    // where the separator is "/". The directory must end with the separator, since "cache" is
    // appended directly.
    if (program_dir.empty()) program_dir = "." + sep;
    dirs.cache_dir = program_dir + "cache" + sep;
    dirs.log_dir = program_dir;
  }
  return dirs;
}

}  // namespace vesk
