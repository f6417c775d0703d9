// The service's HTTP front: routes, request entry, pass-through, cached
// requests and the control API.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "ybase/ylog/ylogagent.h"

namespace vesk {

class VCacheServer {
 public:
  // Listens on "0.0.0.0:" + the configured port and serves in the background.
  platform::Error Start();
  // Closes the listener and every open connection.
  void Stop();
  // The port listened on, once started.
  int Port() const;

  // Forwards one request to the target host and streams the answer back.
  void onlyProxyToTarget(platform::ResponseWriter& w, platform::Request& r, const ybase::ylog::YLogAgent& reqLog);

 private:
  friend platform::Result<VCacheServer*> CreateVCacheServer();
  void init();

  void DefaultServeHTTP(platform::ResponseWriter& w, platform::Request& r);
  void cachedServeHTTP(platform::ResponseWriter& w, platform::Request& r, const ybase::ylog::YLogAgent& reqLog,
                       int64_t startNanos);
  // Queues the pull of the first segment of the playlist `r` asked for with
  // preloadMode "auto", read from `playlist`, the first bytes of its answer.
  void checkDoPreload(platform::Request& r, const ybase::ylog::YLogAgent& reqLog, std::string_view playlist);
  // The answer when the target host at `url` did not answer: 598 and a "resdown" report.
  void answerUpstreamDown(platform::ResponseWriter& w, const std::string& url, const platform::Error& err,
                          const ybase::ylog::YLogAgent& reqLog);

  // Control API: answers loopback peers that name a loopback host, and pages
  // of allowed origins only (others get 403).
  void CtrlAPIStatus(platform::ResponseWriter& w, platform::Request& r);
  void CtrlAPIReports(platform::ResponseWriter& w, platform::Request& r);
  void CtrlAPIHardWareId(platform::ResponseWriter& w, platform::Request& r);
  void CtrlAPIQueryCache(platform::ResponseWriter& w, platform::Request& r);
  void CtrlAPIPreload(platform::ResponseWriter& w, platform::Request& r);
  void CtrlAPINotImpl(platform::ResponseWriter& w, platform::Request& r);
  void LogFile(platform::ResponseWriter& w, platform::Request& r);
  void ResetLog(platform::ResponseWriter& w, platform::Request& r);

  ybase::ylog::YLogAgent log;
  std::unique_ptr<platform::HttpServer> s;
  platform::Router m;
  std::atomic<int32_t> connectIndex{0};
};

// (Re)initialises the one server object and its routes; never fails.
platform::Result<VCacheServer*> CreateVCacheServer();
VCacheServer& cacheServer();

// The upstream client shared by the whole service.
std::shared_ptr<platform::HttpClient> VGetHttpClient();

// The URLs of a preload body: a JSON array of strings, or null for none. The
// error carries the JSON parser's message.
platform::Result<std::vector<std::string>> parsePreloadList(const std::string& body);


}  // namespace vesk
