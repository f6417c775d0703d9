/*
 * Keeps the settings of the whole process in one shared object, which cacheCofig creates on its
 * first call. Init comes first: it creates the log agent the setters print through and sets the
 * session id and some defaults. Each setter then stores its value and logs it, and GetJSON writes
 * the current values out as text.
 */
#include "vesk/core/vcacheconfig.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>

#include "platform/sysinfo.h"
#include "vesk/core/vlog.h"
#include "vesk/store/vstoreenv.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

namespace {
// The local start time with nanoseconds and zone: differs between runs.
std::string startTimeText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const std::tm tm = platform::LocalTime(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char zone[32];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  // strftime stops at whole seconds, so the fraction is added here, padded to nine digits: 5000000
  // ns gives .005000000.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  return fmt::format("{}.{:09d} {}", buf, nanos, zone);
}
}  // namespace

void VCacheCofing::Init() {
  log = NewLogAgent(LB());
  log.SetPrefix("CFG");
  SessionId = ybase::yutil::Md5string(startTimeText());
  // A later Init would put these two back to their defaults, undoing SetDebugMode and SetScreenNO.
  DebugMode = 1;
  ScreenNO = 0;
  log.Print("Init\n");
}

void VCacheCofing::SetCachePath(const std::string& path) {
  // Stores what VCacheRoot returns, so the log and the JSON show that path and not the argument.
  CachePath = VCacheRoot(path);
  log.Print("cachePath:%s\n", CachePath);
}

void VCacheCofing::SetTargetHost(const std::string& host) {
  TargetHost = host;
  log.Print("targetHost:%s\n", TargetHost);
}

void VCacheCofing::SetUserId(const std::string& id) {
  UserId = id;
  log.Print("userId:%s\n", UserId);
}

void VCacheCofing::SetEnterpriseId(const std::string& id) {
  EnterpriseId = id;
  log.Print("enterpriseId:%s\n", EnterpriseId);
}

void VCacheCofing::SetProxyPort(int port) {
  PorxyPort = port;
  log.Print("proxyPort:%d\n", PorxyPort);
}

void VCacheCofing::SetDebugMode(int mode) {
  DebugMode = mode;
  log.Print("debugMode:%d\n", DebugMode);
}

void VCacheCofing::SetScreenNO(int screen) {
  ScreenNO = screen;
  log.Print("screenNO:%d\n", ScreenNO);
}

void VCacheCofing::SetWatchdog(int watchdog) {
  Watchdog = watchdog;
  log.Print("watchdog:%d\n", Watchdog);
}

platform::Result<std::string> VCacheCofing::GetJSON() const {
  // The ordered variant keeps the keys in the order they are set here; the plain one would sort
  // them.
  nlohmann::ordered_json j;
  j["sessionId"] = SessionId;
  j["cachePath"] = CachePath;
  j["targetHost"] = TargetHost;
  j["porxyPort"] = PorxyPort;
  j["watchdog"] = Watchdog;
  j["debugMode"] = DebugMode;
  j["ScreenNO"] = ScreenNO;
  j["userId"] = UserId;
  j["enterpriseId"] = EnterpriseId;
  // With `replace`, bytes that are not valid UTF-8, say in a path, become U+FFFD; by default dump
  // would throw.
  return {j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
}

VCacheCofing& cacheCofig() {
  // Never destroyed: detached tasks use it until the process ends.
  static auto* const config = new VCacheCofing;
  return *config;
}

}  // namespace vesk
