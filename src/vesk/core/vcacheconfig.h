// The configuration record, written during start-up and read freely afterwards.
#pragma once

#include <string>

#include "platform/error.h"
#include "ybase/ylog/ylogagent.h"

namespace vesk {

class VCacheCofing {
 public:
  // Creates the "CFG" agent, a new session id, DebugMode 1, ScreenNO 0.
  void Init();

  // Cleans the path lexically and makes it end with the separator.
  void SetCachePath(const std::string& path);
  void SetTargetHost(const std::string& host);
  void SetUserId(const std::string& id);
  void SetEnterpriseId(const std::string& id);
  void SetProxyPort(int port);
  void SetDebugMode(int mode);
  void SetScreenNO(int screen);
  void SetWatchdog(int watchdog);

  const std::string& GetSessionId() const { return SessionId; }
  const std::string& GetCachePath() const { return CachePath; }
  const std::string& GetTargetHost() const { return TargetHost; }
  const std::string& GetUserId() const { return UserId; }
  const std::string& GetEnterpriseId() const { return EnterpriseId; }
  int GetProxyPort() const { return PorxyPort; }
  int GetWatchDog() const { return Watchdog; }
  int GetDebugMode() const { return DebugMode; }
  int GetScreenNO() const { return ScreenNO; }

  // The record as JSON, keys in declaration order.
  platform::Result<std::string> GetJSON() const;

 private:
  ybase::ylog::YLogAgent log;
  std::string SessionId;
  std::string CachePath;
  std::string TargetHost;
  int PorxyPort = 0;
  int Watchdog = 0;
  int DebugMode = 1;
  int ScreenNO = 0;
  std::string UserId;
  std::string EnterpriseId;
};

VCacheCofing& cacheCofig();

}  // namespace vesk
