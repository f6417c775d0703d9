// Cacheable GET requests: answered from the cache, or fetched into it while
// the client reads. The answer is planned from the lookup, then sent.

#include <algorithm>

#include "platform/files.h"
#include "platform/sysinfo.h"
#include "platform/url.h"
#include "vesk/core/vcacheconfig.h"
#include "vesk/front/vcachedpath.h"
#include "vesk/front/vcacheserver.h"
#include "vesk/store/vcachemgr.h"
#include "vesk/core/vglobalstat.h"
#include "vesk/core/vlog.h"
#include "vesk/front/vpreloadmgr.h"
#include "vesk/core/vbodycopy.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

using platform::Request;
using platform::ResponseWriter;
using ybase::ylog::YLogAgent;

namespace {

// The request URI with the user's identity keys, unless it carries some.
std::string withIdentity(const std::string& uri) {
  if (uri.find("yeid=") != std::string::npos || uri.find("yuid=") != std::string::npos) return uri;
  const auto& config = cacheCofig();
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "yeid=" + config.GetEnterpriseId() +
         "&yuid=" + config.GetUserId() + "&yut=terminal";
}

// An answer's body that keeps its first `keep` bytes when asked to.
class AnswerSink final : public VBodySink {
 public:
  AnswerSink(ResponseWriter& w, size_t keep) : sink(w), keep(keep) {}
  platform::Result<int64_t> Write(const char* buf, int64_t len) override {
    kept.append(buf, std::min(size_t(len), keep - kept.size()));
    return sink.Write(buf, len);
  }
  platform::Result<int64_t> SendFile(platform::NativeFile fd, int64_t offset, int64_t len) override {
    if (const size_t more = std::min(size_t(len), keep - kept.size()); more > 0) {
      const size_t had = kept.size();
      kept.resize(had + more);
      const auto got = platform::ReadAt(fd, offset, kept.data() + had, int64_t(more));
      kept.resize(had + size_t(std::max<int64_t>(got.value, 0)));
      if (got.value < int64_t(more)) keep = kept.size();  // a gap would join bytes that do not follow each other
    }
    return sink.SendFile(fd, offset, len);
  }
  std::string kept;

 private:
  VResponseSink sink;
  size_t keep;
};

// Copies `bodyBytes` of the body to `sink`; local copies go out by sendfile(2).
VBodyCopyResult copyBody(AnswerSink& sink, VCacheFile& file, int64_t bodyBytes, bool hit, const YLogAgent& reqLog) {
  VBodyCopyOptions options;
  options.limit = bodyBytes;
  options.onChunk = [hit](int64_t n) {
    if (hit) {
      VGStat().IncHitSize(n);
    } else {
      VGStat().IncCacheSize(n);
    }
  };
  VBodyCopyResult copied = VCopyBody(file, sink, options);
  switch (copied.end) {
    case VBodyCopyResult::End::kEndOfStream:
      reqLog.Print("send io.EOF\n");
      break;
    case VBodyCopyResult::End::kWriteError:
      reqLog.Print("res.write error:%s\n", copied.err);
      break;
    case VBodyCopyResult::End::kReadError:
      VGStat().IncError();
      reqLog.Print("send error:%s\n", copied.err);
      break;
    case VBodyCopyResult::End::kZeroRead:
      reqLog.Print("send n==0\n");
      break;
    case VBodyCopyResult::End::kStopped:
    case VBodyCopyResult::End::kLimit:
      break;
  }
  return copied;
}

// The first bytes of a playlist that the first-segment preload reads: its
// first segment line lies near the top.
constexpr size_t kPlaylistHeadBytes = 64 * 1024;

// Whether a request is for a playlist whose first segment it asks to have
// preloaded: the first value of its query key "preloadMode" is "auto".
bool asksFirstSegmentPreload(const Request& r) {
  if (ybase::yutil::GuessUrlFileType(r.path) != "m3u8") return false;
  auto query = platform::ParseQuery(r.raw_query);
  if (query.err) return false;
  const auto it = query.value.lower_bound("preloadMode");
  return it != query.value.end() && it->first == "preloadMode" && it->second == "auto";
}

}  // namespace

VCachedPlan PlanCachedAnswer(const VGetCacheFileResult& got, const ybase::yutil::ByteRange& range,
                             const std::string& path) {
  VCachedPlan plan;
  if (!got.window) return plan;
  plan.bodyBytes = got.window->Len();
  auto& h = plan.headers;
  // Players seek only in answers that say they may ask for ranges.
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Accept-Ranges", "bytes");
  const int64_t total = got.total;
  const int64_t start = got.window->start;
  if (!range.AsksEverything() && ((total >= 0 && start >= total) || plan.bodyBytes == 0)) {
    plan.action = VCachedPlan::Action::kRefuse;
    plan.status = 416;
    h.Set("Content-Range", "bytes */" + std::to_string(total));
    h.Set("Content-Length", "0");
    return plan;
  }
  plan.action = VCachedPlan::Action::kSend;
  h.Set("Vesk-Proxy", got.source == VSource::kLocalCopy ? "hit" : "caching");
  h.Set("Content-Type", ybase::yutil::GuessHttpConentType(path));
  if (plan.bodyBytes == 0) h.Set("Cache-Control", "no-cache");
  h.Set("Content-Length", std::to_string(plan.bodyBytes));
  // A 200 carries the whole resource. Less than that (a target host that caps
  // its answers) is a 206 saying which bytes it holds, even to a request
  // without a Range: the client then asks for the rest itself.
  if (range.AsksEverything() && start == 0 && plan.bodyBytes == total) {
    plan.status = 200;
  } else {
    plan.status = 206;
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + plan.bodyBytes - 1,
                                       total >= 0 ? std::to_string(total) : std::string("*")));
  }
  return plan;
}

void ServeCached(ResponseWriter& w, const Request& r, const YLogAgent& reqLog, int64_t startNanos,
                 const VCachedPathRoutes& routes) {
  VCacheFileOptions options;
  options.urls = withIdentity(r.uri);
  options.userAgent = r.headers.Get("User-Agent");
  options.loopbackPeer = platform::IsLoopbackAddress(r.remote_addr);
  const std::string& rangeHeader = r.headers.Get("Range");
  const auto parsed = ybase::yutil::ParseHttpRange(rangeHeader);
  const ybase::yutil::ByteRange range = parsed.Range();
  // A range that runs backwards can select nothing.
  if (parsed.err || range.RunsBackwards()) {
    w.WriteHeader(416);
    reqLog.Print("not support range:%s, 416\n", rangeHeader);
    return;
  }
  // A negative suffix length selects nothing a copy can hold: the target
  // host answers it.
  if (range.SuffixLen() < 0) {
    reqLog.Print("switch negative suffix range to only proxy\n");
    routes.passThrough();
    return;
  }
  options.range = range;

  auto got = routes.store.GetCacheFile(options, reqLog);
  if (!got.value) {
    reqLog.Print("switch cachefile not found to only proxy\n");
    if (got.reason == VNoFileReason::kUpstreamDown) {
      // Forwarding would only wait for the target host once more.
      routes.upstreamDown(got.err);
    } else {
      routes.passThrough();
    }
    return;
  }
  VCacheFile& file = *got.value;
  const bool hit = got.source == VSource::kLocalCopy;
  reqLog.Print("vesk-proxy:%s\n", hit ? "hit" : "caching");
  VCachedPlan plan = PlanCachedAnswer(got, range, r.path);
  if (plan.action == VCachedPlan::Action::kPassThrough) {
    (void)file.Close();  // the body logs its own close; nothing is left to undo
    routes.passThrough();
    return;
  }
  auto& h = w.Header();
  h.SetAll(std::move(plan.headers));
  if (plan.action == VCachedPlan::Action::kRefuse) {
    (void)file.Close();  // as above
    w.WriteHeader(plan.status);
    reqLog.Print("not support range:%s, 416\n", rangeHeader);
    return;
  }
  reqLog.Print("rep-->:%s\n", ybase::yutil::MaskedHeaderText(h));
  w.WriteHeader(plan.status);

  // The preload reads a playlist from the bytes its answer carried, when
  // they start at its first byte.
  AnswerSink sink(w, got.window->start == 0 ? routes.keepBody : 0);
  const VBodyCopyResult copied = copyBody(sink, file, plan.bodyBytes, hit, reqLog);

  const int64_t usedTime = (platform::UnixNanos() - startNanos) / 1000000;
  const int64_t speed = usedTime > 0 ? (copied.sent * 8000 / 1024) / usedTime : copied.sent * 8 / 1024;
  if (hit) {
    VGStat().IncHit();
  } else {
    VGStat().IncCache();
  }
  reqLog.Print("send complete,%dbytes,%d(ms), speed:%dkbps\n", copied.sent, usedTime, speed);

  // A fill goes on without this reader as long as its rules say.
  (void)file.Close();  // as above
  routes.afterSend(sink.kept);
}

void VCacheServer::cachedServeHTTP(ResponseWriter& w, Request& r, const YLogAgent& reqLog, int64_t startNanos) {
  // Each route holds two pointers, which std::function keeps without an allocation.
  struct {
    ResponseWriter& w;
    Request& r;
    const YLogAgent& log;
    const bool preload;
  } call{w, r, reqLog, asksFirstSegmentPreload(r)};
  VCachedPathRoutes routes{
      cacheMgr(),
      [this, &call] { onlyProxyToTarget(call.w, call.r, call.log); },
      [this, &call](const platform::Error& err) {
        answerUpstreamDown(call.w, cacheCofig().GetTargetHost() + call.r.uri, err, call.log);
      },
      [this, &call](std::string_view body) {
        if (call.preload) checkDoPreload(call.r, call.log, body);
      },
      call.preload ? kPlaylistHeadBytes : 0,
  };
  ServeCached(w, r, reqLog, startNanos, routes);
}

void VCacheServer::checkDoPreload(Request& r, const YLogAgent& reqLog, std::string_view playlist) {
  reqLog.Print("hit m3u8 preload ts\n");
  preloadMgr().LoadM3u8TS(r.uri.substr(0, r.uri.find('?')), "auto", playlist, cacheCofig().GetTargetHost(),
                          platform::IsLoopbackAddress(r.remote_addr));
}

}  // namespace vesk
