/*
 * Sets up the HTTP server and decides how each request is answered. The main route enters
 * DefaultServeHTTP, which answers OPTIONS itself and sends the rest either to the cached path or
 * to onlyProxyToTarget. Control endpoints run behind localOnly, which refuses with 403 whatever
 * isControlAllowed rejects. CreateVCacheServer must run before Start, as it builds the router and
 * the listening server. The server object and the HTTP client last until the process ends, because
 * detached tasks may still use them.
 */
#include "vesk/front/vcacheserver.h"

#include <boost/url/authority_view.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <mutex>

#include "platform/strconv.h"
#include "platform/sysinfo.h"
#include "platform/url.h"
#include "vesk/core/vcacheconfig.h"
#include "vesk/core/vglobalstat.h"
#include "vesk/core/vlog.h"
#include "vesk/core/vbodycopy.h"
#include "vesk/core/vreportmgr.h"
#include "vesk/core/vselfmark.h"
#include "vesk/core/vtimelimits.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

using platform::Request;
using platform::ResponseWriter;
using ybase::ylog::YLogAgent;

namespace {

// Pages of this machine, browser extensions and the target host's own pages.
bool isAllowedOrigin(std::string_view origin) {
  if (origin.starts_with("chrome-extension://")) return true;
  const std::string normalized = platform::HttpOrigin(origin);
  // Must stay ahead of the comparison below: an empty result could otherwise equal that of a
  // target host which has no valid origin either.
  if (normalized.empty()) return false;
  const auto parsed = boost::urls::parse_absolute_uri(origin);
  return platform::IsLoopbackHost(parsed->encoded_host()) ||
         normalized == platform::HttpOrigin(cacheCofig().GetTargetHost());
}

// Any page the user opens can send requests to 127.0.0.1, and a rebinding
// page can do so under its own host name: the control API answers local
// programs, and pages only from the origins above. A request the service
// sent itself (led here by a redirect, say) is never served.
bool isControlAllowed(const Request& r) {
  if (!platform::IsLoopbackAddress(r.remote_addr) || r.headers.Has(ybase::yutil::kSelfMarkHeader)) return false;
  // A rebinding page connects from loopback too, but its Host header still carries its own name,
  // which fails here. A missing or malformed Host is refused as well.
  const auto host = boost::urls::parse_authority(r.headers.Get("Host"));
  if (!host || host->has_userinfo() || !platform::IsLoopbackHost(host->encoded_host())) return false;
  // When an Origin is present, it alone decides the rest.
  if (const std::string& origin = r.headers.Get("Origin"); !origin.empty()) return isAllowedOrigin(origin);
  // Without an Origin, the browser's own fetch label is the remaining sign of a foreign page.
  // Local programs usually send none, and an empty value passes.
  return !boost::urls::grammar::ci_is_equal(r.headers.Get("Sec-Fetch-Site"), std::string_view("cross-site"));
}

// Wraps a handler so that it runs only after the check; a refused request gets a bare 403.
platform::Handler localOnly(platform::Handler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, Request& r) {
    if (!isControlAllowed(r)) {
      w.WriteHeader(403);
      return;
    }
    handler(w, r);
  };
}

// The server's own limits, scaled like every time limit of the service.
platform::ServerOptions serverOptions() {
  platform::ServerOptions options;
  options.head_timeout = VTimeLimit(options.head_timeout);
  options.idle_timeout = VTimeLimit(options.idle_timeout);
  options.stall_timeout = VTimeLimit(options.stall_timeout);
  return options;
}

// The cross-origin headers of every answer of the main route.
void setEntryHeaders(platform::Headers& h) {
  h.Set("Access-Control-Allow-Headers", "*");
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Methods", "*");
}

// The upstream request carries a body only when the client sent one.
bool hasBody(const Request& r) {
  // A chunked request has no Content-Length, so Transfer-Encoding alone counts as a body.
  // "Content-Length: 0" does not.
  return r.headers.Has("Transfer-Encoding") || (r.headers.Has("Content-Length") && r.headers.Get("Content-Length") != "0");
}

}  // namespace

// Built on the first call, with its limits scaled and the self mark set before creation. The
// store's environment uses this client too, so the shutdown in VProxyExit reaches both proxied
// requests and store fetches.
std::shared_ptr<platform::HttpClient> VGetHttpClient() {
  // Never destroyed: detached tasks use it until the process ends.
  static const auto* const client = new std::shared_ptr<platform::HttpClient>([] {
    platform::ClientOptions options;
    options.connect_timeout = VTimeLimit(options.connect_timeout);
    options.head_timeout = VTimeLimit(options.head_timeout);
    options.stall_timeout = VTimeLimit(options.stall_timeout);
    VMarkOwnRequests(options);
    return platform::HttpClient::Create(options);
  }());
  return *client;
}

VCacheServer& cacheServer() {
  // Never destroyed: detached tasks use it until the process ends.
  static auto* const server = new VCacheServer;
  return *server;
}

// Returns the same object each time, but every call resets its counter, router and HTTP server, so
// it belongs before Start and not while requests are running.
platform::Result<VCacheServer*> CreateVCacheServer() {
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
  // Registering through this lambda is what puts an endpoint behind localOnly. A handler given to
  // m.Handle directly, like the main route above, is open to other machines.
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
  // The port is fixed here; a proxyPort set afterwards does not move this server.
  s = std::make_unique<platform::HttpServer>("0.0.0.0:" + std::to_string(cacheCofig().GetProxyPort()),
                                             [this](ResponseWriter& w, Request& r) { m.Serve(w, r); },
                                             serverOptions());
  static std::once_flag timerOnce;
  // The timer's thread never ends, so a second init must not start another one.
  std::call_once(timerOnce, [] { VGStat().TimerPrint(); });
}

platform::Error VCacheServer::Start() {
  log.Print("Start\n");
  log.Print("Start http://%s\n", "0.0.0.0:" + std::to_string(cacheCofig().GetProxyPort()));
  if (platform::Error err = s->Start()) {
    log.ErrorPrint("Start error:%s\n", err);
    return err;
  }
  return {};
}

void VCacheServer::Stop() {
  log.Print("Stop\n");
  // There is no server yet when the service exits without having run.
  if (s) s->Stop();
}

int VCacheServer::Port() const { return s ? s->Port() : 0; }

void VCacheServer::DefaultServeHTTP(ResponseWriter& w, Request& r) {
  const int64_t startNanos = platform::UnixNanos();
  YLogAgent reqLog = NewLogAgent(LB());
  // fetch_add returns the old value, so the first request is number 1. The number in the log
  // prefix tells concurrent requests apart.
  const int n = connectIndex.fetch_add(1) + 1;
  const std::string baseName = ybase::yutil::GetHttpBaseName(r.path);
  reqLog.SetPrefix(fmt::format("CS:{},{}", n, LogBaseName(baseName)));
  reqLog.Print("new req %s, range:%s, addr:%s\n", r.uri, r.headers.Get("Range"), r.remote_addr);
  reqLog.Print("req <--:%s\n", ybase::yutil::MaskedHeaderText(r.headers));

  // Set before any branch, so that OPTIONS, proxied and cached answers all carry them.
  setEntryHeaders(w.Header());
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    reqLog.Print("support all options request.\n");
    return;
  }

  // Decided from the last path element alone: a dotted directory names no file.
  const std::string ext = ybase::yutil::GuessUrlFileType(baseName);
  // A JSON file is cached only if its name contains "info.json": "info.json" qualifies,
  // "list.json" is proxied. A name without a type, "map" and "xml" files, and methods other than
  // GET are proxied as well.
  const bool cacheable = !ext.empty() && (ext != "json" || baseName.find("info.json") != std::string::npos) &&
                         ext != "map" && ext != "xml" && r.method == "GET";
  if (!cacheable) {
    reqLog.Print("switch precheck to only proxy\n");
    onlyProxyToTarget(w, r, reqLog);
    return;
  }
  cachedServeHTTP(w, r, reqLog, startNanos);
}

// Forwards one request to the target host and streams the answer back without storing it. Failures
// before an answer arrives go to answerUpstreamDown; once the status is sent, a broken copy can
// only be logged and counted.
void VCacheServer::onlyProxyToTarget(ResponseWriter& w, Request& r, const YLogAgent& reqLog) {
  log.Print("onlyProxyToTarget\n");
  VGStat().IncProxy();
  if (r.headers.Get("Connection") == "Upgrade") {
    VGStat().IncError();
    reqLog.Print("websocket not support\n");
    w.WriteHeader(598);
    // The report carries 698 although the client sees 598, which keeps this case apart from an
    // unreachable host, reported as 699.
    reportMgr().ReportResDown(r.uri, 698, "websocket not support");
    return;
  }

  platform::ClientRequest upstream;
  upstream.method = r.method;
  upstream.url = cacheCofig().GetTargetHost() + r.uri;
  // Only these headers reach the target host. Another one it comes to need has to be added here.
  for (const char* name : {"User-Agent", "Range", "Content-Type", "Content-Length", "Cookie", "token"}) {
    ybase::yutil::CopyHttpHeader(upstream.headers, r.headers, name);
  }
  if (hasBody(r)) {
    upstream.body = r.body;
    auto length = platform::ParseInt(r.headers.Get("Content-Length"));
    // A chunked body has no length to parse and gets -1 instead.
    upstream.body_length = length.err ? -1 : length.value;
  }
  reqLog.Print("--->:%s\n", ybase::yutil::MaskedHeaderText(upstream.headers));

  auto sent = VGetHttpClient()->Do(upstream);
  // Only a request that got no answer at all ends here; an answer with an error status is passed
  // on below.
  if (sent.err) {
    answerUpstreamDown(w, upstream.url, sent.err, reqLog);
    return;
  }
  platform::ClientResponse& resp = *sent.value;
  reqLog.Print("<---:%d, type:%s, len:%s\n", resp.status, resp.headers.Get("Content-Type"),
               resp.headers.Get("Content-Length"));
  reqLog.Print("<---:%s\n", ybase::yutil::MaskedHeaderText(resp.headers));

  auto& h = w.Header();
  h.Add("Vesk-Proxy", "proxy");
  // Location: a redirect the shared client did not follow is passed on as it came.
  for (const char* name :
       {"Content-Range", "Content-Type", "Content-Length", "Set-Cookie", "Cache-Control", "Location"}) {
    ybase::yutil::CopyHttpHeader(h, resp.headers, name);
  }
  reqLog.Print("browser<---:%s\n", ybase::yutil::MaskedHeaderText(h));
  // The headers must be complete by now, since they go out with the status.
  w.WriteHeader(resp.status);
  // Statuses from 400 up are reported, yet their body is still copied to the client.
  if (resp.status > 399) reportMgr().ReportResDown(upstream.url, resp.status, resp.status_text);

  VResponseSink sink(w);
  VBodyCopyOptions copyOptions;
  // Each chunk is rounded down on its own: 32768 bytes add 32, 1000 bytes add nothing.
  copyOptions.onChunk = [](int64_t n) { VGStat().IncCacheSize(n); };
  const VBodyCopyResult copied = VCopyBody(resp, sink, copyOptions);
  switch (copied.end) {
    // A failed write means the client side broke off, so it is not counted as an error; a failed
    // read from the target host is.
    case VBodyCopyResult::End::kWriteError:
      reqLog.Print("res.write error:%s, totalSended:%d\n", copied.err, copied.sent);
      break;
    case VBodyCopyResult::End::kReadError:
      VGStat().IncError();
      reqLog.Print("send error:%s, totalSended:%d\n", copied.err, copied.sent);
      break;
    case VBodyCopyResult::End::kZeroRead:
      reqLog.Print("send n==0, totalSended:%d\n", copied.sent);
      break;
    default:
      reqLog.Print("send io.EOF, totalSended:%d\n", copied.sent);
      break;
  }
  // Every way the copy can end leads here, so the upstream response is always closed.
  resp.Close();
}

// Must be called before any status was written, as it sends its own.
void VCacheServer::answerUpstreamDown(ResponseWriter& w, const std::string& url, const platform::Error& err,
                                      const YLogAgent& reqLog) {
  VGStat().IncError();
  reqLog.Print("proxyResp e:%s\n", err);
  w.WriteHeader(598);
  reportMgr().ReportResDown(url, 699, err.Text());
}

void VCacheServer::CtrlAPINotImpl(ResponseWriter& w, Request& r) {
  log.Print("not impl:%s\n", r.path);
  w.WriteHeader(497);
}

}  // namespace vesk
