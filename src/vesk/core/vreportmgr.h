// A bounded queue of event reports, each kept as its JSON text.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "ybase/ylog/ylogagent.h"

namespace vesk {

struct vreport {
  std::string EventId;
  std::string Url;
  int StatusCode = 0;
  std::string Reason;
  int64_t NanoTime = 0;
  std::string Version;
  std::string UserId;
  std::string EnterpriseId;
  std::string SessionId;
};

class VReportMgr {
 public:
  static constexpr size_t kMaxReports = 21;

  void Init();
  void ReportResDown(const std::string& url, int status_code, const std::string& reason);
  void ReportDiskSlow(const std::string& reason);
  void ReportDiskFull(const std::string& reason);
  void ReportMemoryObjectsTooMuch(const std::string& reason);
  // Takes every queued report: "" when none, else { "reports":[ A,B]}.
  std::string GetAllReport();

 private:
  void pushReport(const std::string& event_id, const std::string& url, int status_code, const std::string& reason);

  ybase::ylog::YLogAgent log;
  std::mutex reportListLock;
  std::deque<std::string> reportListR;
};

VReportMgr& reportMgr();

}  // namespace vesk
