/*
 * Turns events into JSON text and keeps them in memory until GetAllReport takes them. The public
 * Report methods differ only in event name and fields; pushReport adds the version, time and
 * identity, logs the text and queues it. The lock guards the queue alone, so Init, which replaces
 * the log agent outside it, must finish before other threads report.
 */
#include "vesk/core/vreportmgr.h"

#include <nlohmann/json.hpp>

#include "platform/sysinfo.h"
#include "vesk/core/vcacheconfig.h"
#include "vesk/core/vlog.h"

namespace vesk {

void VReportMgr::Init() {
  log = NewLogAgent(LB());
  log.SetPrefix("ReportMgr");
  std::lock_guard lock(reportListLock);
  reportListR.clear();
  log.Print("Init");
}

void VReportMgr::ReportResDown(const std::string& url, int status_code, const std::string& reason) {
  pushReport("resdown", url, status_code, reason);
}

void VReportMgr::ReportDiskSlow(const std::string& reason) {
  // Disk and memory events belong to no request, hence the empty URL and status 0.
  pushReport("diskslow", "", 0, reason);
}

void VReportMgr::ReportDiskFull(const std::string& reason) {
  pushReport("diskfull", "", 0, reason);
}

void VReportMgr::ReportMemoryObjectsTooMuch(const std::string& reason) {
  pushReport("memoryobjtoomuch", "", 0, reason);
}

void VReportMgr::pushReport(const std::string& event_id, const std::string& url, int status_code,
                            const std::string& reason) {
  const auto& config = cacheCofig();
  vreport report;
  report.EventId = event_id;
  report.Url = url;
  report.StatusCode = status_code;
  report.Reason = reason;
  report.NanoTime = platform::UnixNanos();
  report.Version = kProxyVersion;
  report.SessionId = config.GetSessionId();
  report.UserId = config.GetUserId();
  report.EnterpriseId = config.GetEnterpriseId();

  nlohmann::ordered_json j;
  j["eventId"] = report.EventId;
  j["url"] = report.Url;
  j["statusCode"] = report.StatusCode;
  j["reason"] = report.Reason;
  j["nanoTime"] = report.NanoTime;
  j["version"] = report.Version;
  j["userId"] = report.UserId;
  j["enterpriseId"] = report.EnterpriseId;
  j["sessionId"] = report.SessionId;
  // URL and reason can hold bytes that are not valid UTF-8. The default handler would throw on
  // them; this one puts a replacement character in their place.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  log.Print("report:%s\n", text);

  // Remembered so that the log line is written after the lock is released.
  bool dropped = false;
  {
    std::lock_guard lock(reportListLock);
    // With 21 reports queued, the next one pushes out the oldest.
    if (reportListR.size() >= kMaxReports) {
      reportListR.pop_front();
      dropped = true;
    }
    reportListR.push_back(std::move(text));
  }
  if (dropped) log.Print("too much reports, remove one \n");
}

std::string VReportMgr::GetAllReport() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(reportListLock);
    // Swapping empties the queue in one short step, so reporters do not wait for the joining below
    // and each report is handed out once.
    taken.swap(reportListR);
  }
  if (taken.empty()) return "";
  std::string out = "{ \"reports\":[ ";
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i) out += ',';
    // The items are already JSON objects; adding them as JSON strings would quote and escape them.
    out += taken[i];
  }
  out += "]}";
  return out;
}

VReportMgr& reportMgr() {
  // Never destroyed: detached tasks use it until the process ends.
  static auto* const mgr = new VReportMgr;
  return *mgr;
}

}  // namespace vesk
