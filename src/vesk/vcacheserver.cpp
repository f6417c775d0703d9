/*
 * Runs the HTTP server that programs use in place of the target host. Control paths go through a
 * loopback check to their API handlers; other requests reach DefaultServeHTTP, which answers
 * OPTIONS itself, hands cacheable GETs to cachedServeHTTP and relays the rest with
 * onlyProxyToTarget, also the fallback of the cached path. CreateVCacheServer sets up the one
 * shared server through init and has to run before Start, because init creates the router, the log
 * agent and the listening object.
 */
#include "vesk/vcacheserver.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/netaddr.h"
#include "platform/strconv.h"
#include "platform/sysinfo.h"
#include "vesk/vcacheconfig.h"
#include "vesk/vglobalstat.h"
#include "vesk/vlog.h"
#include "vesk/vproxy.h"
#include "vesk/vreportmgr.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

using platform::Request;
using platform::ResponseWriter;
using ybase::ylog::YLogAgent;

namespace {

// The control API answers local programs only.
bool isLoopbackPeer(const std::string& remote_addr) {
  std::string host = remote_addr;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  return platform::IsLoopbackIP(host);
}

// The wrapped handler does not run at all for another peer, which gets 403 with no body.
platform::Handler localOnly(platform::Handler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, Request& r) {
    if (!isLoopbackPeer(r.remote_addr)) {
      w.WriteHeader(403);
      return;
    }
    handler(w, r);
  };
}

// The upstream request carries a body only when the client sent one.
bool hasBody(const Request& r) {
  return r.headers.Has("Transfer-Encoding") || (r.headers.Has("Content-Length") && r.headers.Get("Content-Length") != "0");
}

}  // namespace

std::string MaskedHeaderText(const platform::Headers& headers) {
  static const char* const kSecret[] = {"Cookie", "Token", "Authorization", "Set-Cookie"};
  platform::Headers shown = headers;
  for (const char* name : kSecret) {
    if (const auto* values = shown.Values(name)) {
      // The count is taken before Del, because `values` points into the headers being changed. One
      // "***" per value keeps the number of values visible in the log, and working on a copy
      // leaves the real headers intact.
      const size_t n = values->size();
      shown.Del(name);
      for (size_t i = 0; i < n; ++i) shown.Add(name, "***");
    }
  }
  return shown.String();
}

std::shared_ptr<platform::HttpClient> VGetHttpClient() {
  static std::once_flag once;
  static std::shared_ptr<platform::HttpClient> client;
  // One client serves all callers, and call_once keeps concurrent first requests from creating
  // two. Its total timeout of 180 seconds also covers long bodies.
  std::call_once(once, [] {
    platform::ClientOptions options;
    options.total_timeout = std::chrono::seconds(180);
    client = platform::HttpClient::Create(options);
  });
  return client;
}

VCacheServer& cacheServer() {
  static VCacheServer server;
  return server;
}

platform::Result<VCacheServer*> CreateVCacheServer() {
  // Each call runs init again on the same instance, which replaces its router and HttpServer and
  // restarts the request numbers.
  VCacheServer& server = cacheServer();
  server.init();
  return {&server, {}};
}

void VCacheServer::init() {
  connectIndex = 0;
  log = NewLogAgent(LB());
  log.SetPrefix("CS");
  log.Print("CreateVCacheServer\n");
  m = platform::Router();
  m.Handle("/", [this](ResponseWriter& w, Request& r) { DefaultServeHTTP(w, r); });
  // Control handlers are registered through this helper so that none misses the loopback check; a
  // new API path should use it too.
  auto control = [this](const char* pattern, void (VCacheServer::*handler)(ResponseWriter&, Request&)) {
    m.Handle(pattern, localOnly([this, handler](ResponseWriter& w, Request& r) { (this->*handler)(w, r); }));
  };
  control("/veskapi/status", &VCacheServer::CtrlAPIStatus);
  control("/veskapi/log", &VCacheServer::LogFile);
  control("/veskapi/resetlog", &VCacheServer::ResetLog);
  control("/veskapi/hardwareid", &VCacheServer::CtrlAPIHardWareId);
  control("/veskapi/reports", &VCacheServer::CtrlAPIReports);
  control("/veskapi/querycache", &VCacheServer::CtrlAPIQueryCache);
  control("/veskapi/preload", &VCacheServer::CtrlAPIPreload);
  control("/veskapi/", &VCacheServer::CtrlAPINotImpl);
  s = std::make_unique<platform::HttpServer>("0.0.0.0:" + std::to_string(cacheCofig().GetProxyPort()),
                                             [this](ResponseWriter& w, Request& r) { m.Serve(w, r); });
  // init can run more than once, but the periodic statistics print is started a single time.
  static std::once_flag timerOnce;
  std::call_once(timerOnce, [] { VGStat().TimerPrint(); });
}

platform::Error VCacheServer::Start() {
  log.Print("Start\n");
  log.Print("Start http://%s\n", "0.0.0.0:" + std::to_string(cacheCofig().GetProxyPort()));
  // init must have created `s` by now.
  if (platform::Error err = s->Start()) {
    log.ErrorPrint("Start error:%s\n", err);
    return err;
  }
  return {};
}

void VCacheServer::Stop() {
  log.Print("Stop\n");
  if (s) s->Stop();
}

int VCacheServer::Port() const { return s ? s->Port() : 0; }

void VCacheServer::DefaultServeHTTP(ResponseWriter& w, Request& r) {
  const int64_t startNanos = platform::UnixNanos();
  YLogAgent reqLog = NewLogAgent(LB());
  // fetch_add returns the old value, so the first request gets number 1, and concurrent requests
  // get different numbers in their log prefixes.
  const int n = connectIndex.fetch_add(1) + 1;
  reqLog.SetPrefix(fmt::format("CS:{},{}", n, LogBaseName(ybase::yutil::GetHttpBaseName(r.path))));
  reqLog.Print("new req %s, range:%s, addr:%s\n", r.uri, r.headers.Get("Range"), r.remote_addr);
  reqLog.Print("req <--:%s\n", MaskedHeaderText(r.headers));

  // Set before any branch, so preflight answers, relayed answers and cached answers all carry
  // them.
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Headers", "*");
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Methods", "*");
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    reqLog.Print("support all options request.\n");
    return;
  }

  const std::string ext = ybase::yutil::GuessUrlFileType(r.path);
  // Paths without a guessed type, "map" and "xml" files and methods other than GET are relayed.
  // For type "json" the path must contain "info.json": "/a/info.json" goes to the cache,
  // "/a/list.json" does not.
  const bool cacheable = !ext.empty() && (ext != "json" || r.path.find("info.json") != std::string::npos) &&
                         ext != "map" && ext != "xml" && r.method == "GET";
  if (!cacheable) {
    reqLog.Print("switch precheck to only proxy\n");
    onlyProxyToTarget(w, r, reqLog);
    return;
  }
  cachedServeHTTP(w, r, reqLog, startNanos);
}

void VCacheServer::onlyProxyToTarget(ResponseWriter& w, Request& r, const YLogAgent& reqLog) {
  log.Print("onlyProxyToTarget\n");
  VGStat().IncProxy();
  if (const auto* conn = r.headers.Values("Connection"); conn && !conn->empty() && conn->front() == "Upgrade") {
    VGStat().IncError();
    reqLog.Print("websocket not support\n");
    w.WriteHeader(598);
    // The client sees 598 here and after a failed upstream request; the reported codes 698 and 699
    // tell the two cases apart.
    reportMgr().ReportResDown(r.uri, 698, "websocket not support");
    return;
  }

  platform::ClientRequest upstream;
  upstream.method = r.method;
  upstream.url = cacheCofig().GetTargetHost() + r.uri;
  // Only the listed headers travel upstream; a header the target host comes to need must be added
  // here.
  for (const char* name : {"User-Agent", "Range", "Content-Type", "Content-Length", "Cookie", "token"}) {
    ybase::yutil::CopyHttpHeader(upstream.headers, r.headers, name);
  }
  if (hasBody(r)) {
    upstream.body = r.body;
    auto length = platform::ParseInt(r.headers.Get("Content-Length"));
    // A chunked body has no Content-Length to parse, and -1 then marks the length as unknown.
    upstream.body_length = length.err ? -1 : length.value;
  }
  reqLog.Print("--->:%s\n", MaskedHeaderText(upstream.headers));

  auto sent = VGetHttpClient()->Do(upstream);
  if (sent.err) {
    VGStat().IncError();
    reqLog.Print("proxyResp e:%s\n", sent.err);
    w.WriteHeader(598);
    reportMgr().ReportResDown(upstream.url, 699, sent.err.Text());
    return;
  }
  platform::ClientResponse& resp = *sent.value;
  reqLog.Print("<---:%d, type:%s, len:%s\n", resp.status, resp.headers.Get("Content-Type"),
               resp.headers.Get("Content-Length"));
  reqLog.Print("<---:%s\n", MaskedHeaderText(resp.headers));

  auto& h = w.Header();
  h.Add("Vesk-Proxy", "proxy");
  for (const char* name : {"Content-Range", "Content-Type", "Content-Length", "Set-Cookie", "Cache-Control"}) {
    ybase::yutil::CopyHttpHeader(h, resp.headers, name);
  }
  reqLog.Print("browser<---:%s\n", MaskedHeaderText(h));
  // From here on the status is fixed, so a later read error can only cut the body short.
  w.WriteHeader(resp.status);
  if (resp.status > 399) reportMgr().ReportResDown(upstream.url, resp.status, resp.status_text);

  std::vector<char> buf(static_cast<size_t>(VCF_READ_BUFFER_LEN()));
  int64_t totalSended = 0;
  for (;;) {
    auto got = resp.Read(buf.data(), int64_t(buf.size()));
    // Data is handled before the error, because a read may deliver its last bytes together with
    // EOF. A read of zero bytes without an error also ends the loop, which would otherwise spin.
    if (got.value > 0) {
      VGStat().IncCacheSize(got.value);
      auto put = w.Write(buf.data(), got.value);
      // When the client is gone the relay stops at once; nothing is being cached here, so the rest
      // is not worth reading.
      if (put.err) {
        reqLog.Print("res.write error:%s, totalSended:%d\n", put.err, totalSended);
        break;
      }
      totalSended += got.value;
    }
    if (got.err == platform::ErrEOF()) {
      reqLog.Print("send io.EOF, totalSended:%d\n", totalSended);
      break;
    }
    if (got.err) {
      VGStat().IncError();
      reqLog.Print("send error:%s, totalSended:%d\n", got.err, totalSended);
      break;
    }
    if (got.value == 0) {
      reqLog.Print("send n==0, totalSended:%d\n", totalSended);
      break;
    }
  }
  resp.Close();
}

void VCacheServer::CtrlAPINotImpl(ResponseWriter& w, Request& r) {
  log.Print("not impl:%s\n", r.path);
  w.WriteHeader(497);
}

}  // namespace vesk
