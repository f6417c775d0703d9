// Cacheable GET requests: answered from the cache, or fetched into it while
// the client reads.
#include <chrono>
#include <vector>

#include "platform/sysinfo.h"
#include "platform/url.h"
#include "vesk/vcacheconfig.h"
#include "vesk/vcacheserver.h"
#include "vesk/vcachemgr.h"
#include "vesk/vglobalstat.h"
#include "vesk/vlog.h"
#include "vesk/vpreloadmgr.h"
#include "vesk/vproxy.h"
#include "vesk/vtimelimits.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

using platform::Request;
using platform::ResponseWriter;
using ybase::ylog::YLogAgent;

namespace {

// A client that leaves during a "caching" answer with less than this
// outstanding still gets the rest fetched for the cache.
constexpr int64_t kContinueMaxBytes = 20971520;
constexpr auto kContinueStallLimit = std::chrono::seconds(5);
constexpr auto kContinueTotalLimit = std::chrono::seconds(45);

// The request URI with the user's identity keys, unless it carries some.
std::string withIdentity(const std::string& uri) {
  // A URI that already names either key is left alone, so identity keys are not added twice.
  // Otherwise "/a.ts" gets "?yeid=..." and "/a.ts?x=1" gets "&yeid=...".
  if (uri.find("yeid=") != std::string::npos || uri.find("yuid=") != std::string::npos) return uri;
  const auto& config = cacheCofig();
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "yeid=" + config.GetEnterpriseId() +
         "&yuid=" + config.GetUserId() + "&yut=terminal";
}

// `clientGone` is set by a failed write only. A failed read leaves it false, since a broken source
// gives no reason to go on reading.
struct CopyOutcome {
  int64_t sent = 0;
  bool clientGone = false;
};

// Copies `bodyBytes` of the object to the client in chunks of one buffer;
// local copies go out by sendfile(2).
CopyOutcome copyBody(ResponseWriter& w, VCacheFile& file, int64_t& bodyBytes, bool hit, const YLogAgent& reqLog) {
  // `bodyBytes` is the caller's variable and counts down as chunks are taken from the object.
  // Afterwards it holds what is still outstanding, which cachedServeHTTP compares with
  // kContinueMaxBytes.
  const int64_t chunk = VCF_READ_BUFFER_LEN();
  CopyOutcome out;
  std::vector<char> buf;
  auto count = [&](int64_t n) {
    if (hit) {
      VGStat().IncHitSize(n);
    } else {
      VGStat().IncCacheSize(n);
    }
  };
  while (bodyBytes > 0) {
    if (auto window = file.LocalWindow()) {
      const int64_t n = std::min({chunk, bodyBytes, window->remaining});
      if (n <= 0) {
        reqLog.Print("send io.EOF\n");
        break;
      }
      count(n);
      auto put = w.SendFile(window->fd, window->offset, n);
      // Sending from the descriptor does not move the object's own position, so it is advanced by
      // what was really sent, even when the send failed.
      file.Advance(put.value);
      if (put.err) {
        reqLog.Print("res.write error:%s\n", put.err);
        bodyBytes -= n;
        out.clientGone = true;
        break;
      }
      out.sent += n;
      bodyBytes -= n;
      continue;
    }
    // Allocated on the first plain read, so answers sent wholly by sendfile need no buffer.
    if (buf.empty()) buf.resize(static_cast<size_t>(chunk));
    // The read is capped at the outstanding bytes, so the body cannot run past the Content-Length
    // already sent.
    auto got = file.Read(buf.data(), std::min(chunk, bodyBytes));
    if (got.value > 0) {
      count(got.value);
      auto put = w.Write(buf.data(), got.value);
      if (put.err) {
        reqLog.Print("res.write error:%s\n", put.err);
        // These bytes were read from the object although the client missed them, so they no longer
        // count as outstanding; `sent` leaves them out.
        bodyBytes -= got.value;
        out.clientGone = true;
        break;
      }
      out.sent += got.value;
      bodyBytes -= got.value;
    }
    if (got.err == platform::ErrEOF()) {
      reqLog.Print("send io.EOF\n");
      break;
    }
    if (got.err) {
      VGStat().IncError();
      reqLog.Print("send error:%s\n", got.err);
      break;
    }
    if (got.value == 0) {
      reqLog.Print("send n==0\n");
      break;
    }
  }
  return out;
}

// Reads the rest of a fetch after its client left, so the cache file
// completes. Both limits bound each wait for the target host.
void continueDownload(VCacheFile& file, const YLogAgent& reqLog) {
  const auto stallLimit = VTimeLimit(kContinueStallLimit);
  const auto totalLimit = VTimeLimit(kContinueTotalLimit);
  const auto c0 = std::chrono::steady_clock::now();
  reqLog.Print("start continue download\n");
  int64_t continueDownBytes = 0;
  auto active = c0;
  std::vector<char> buf(static_cast<size_t>(VCF_READ_BUFFER_LEN()));
  for (;;) {
    // The deadline is renewed before each read and is the earlier of the two limits. With the last
    // data 43 seconds after the start, the stall limit would allow waiting until 48, but the total
    // limit ends the wait at 45.
    file.SetReadDeadline(std::min(active + stallLimit, c0 + totalLimit));
    auto got = file.Read(buf.data(), int64_t(buf.size()));
    if (got.value > 0) {
      VGStat().IncCacheSize(got.value);
      reqLog.Print("recv continue download, bytes:%d\n", got.value);
      continueDownBytes += got.value;
    }
    if (got.err == platform::ErrEOF()) {
      reqLog.Print("recv ,io.EOF,continueDownBytes:%d\n", continueDownBytes);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // A timeout is tested against both limits first, so the log names the one that was reached.
    // Other errors skip this and end at the last test, as does a timeout that came before either
    // limit.
    if (!got.err || got.err.Is(platform::ErrTimedOut())) {
      if (now - active >= stallLimit) {
        reqLog.Print("recv too slow, stop down\n");
        return;
      }
      active = now;
      if (now - c0 >= totalLimit) {
        reqLog.Print("recv timeout,continueDownBytes:%d\n", continueDownBytes);
        return;
      }
    }
    if (got.err) {
      reqLog.Print("recv error:%s,continueDownBytes:%d\n", got.err, continueDownBytes);
      return;
    }
  }
}

}  // namespace

void VCacheServer::cachedServeHTTP(ResponseWriter& w, Request& r, const YLogAgent& reqLog, int64_t startNanos) {
  VCacheFileOptions options;
  // The added keys serve the cache lookup and its fetch; a request relayed instead uses r.uri as
  // the client sent it.
  options.urls = withIdentity(r.uri);
  options.userAgent = r.headers.Get("User-Agent");
  const std::string& rangeHeader = r.headers.Get("Range");
  // Positions are inclusive and -1 means absent: "bytes=100-" is (100, -1), "bytes=-200" is (-1,
  // 200), and no range is (-1, -1).
  const auto range = ybase::yutil::ParseHttpRange(rangeHeader);
  // A range that runs backwards can select nothing.
  if (range.err || (range.start >= 0 && range.end >= 0 && range.end < range.start)) {
    w.WriteHeader(416);
    reqLog.Print("not support range:%s, 416\n", rangeHeader);
    return;
  }
  // A negative suffix length selects nothing a copy can hold: the target
  // host answers it.
  if (range.start == -1 && range.end < -1) {
    reqLog.Print("switch negative suffix range to only proxy\n");
    onlyProxyToTarget(w, r, reqLog);
    return;
  }
  options.rangeStartPos = range.start;
  options.rangeEndPos = range.end;

  auto got = cacheMgr().GetCacheFile(options, reqLog);
  if (!got.value) {
    reqLog.Print("switch cachefile not found to only proxy\n");
    if (got.reason == VNoFileReason::kUpstreamDown) {
      // Forwarding would only wait for the target host once more.
      answerUpstreamDown(w, cacheCofig().GetTargetHost() + r.uri, got.err, reqLog);
    } else {
      onlyProxyToTarget(w, r, reqLog);
    }
    return;
  }
  VCacheFile& file = *got.value;
  const std::string hitMode = VCacheFileIOCtrlString(file, VCF_OP_HIT_MODE).value;
  // Any mode other than "hit" is counted as cache traffic in the statistics.
  const bool hit = hitMode == "hit";
  auto& h = w.Header();
  h.Set("Vesk-Proxy", hitMode);
  reqLog.Print("vesk-proxy:%s\n", hitMode);
  h.Set("Content-Type", ybase::yutil::GuessHttpConentType(r.path));
  h.Set("Access-Control-Allow-Origin", "*");
  // Players seek only in answers that say they may ask for ranges.
  h.Set("Accept-Ranges", "bytes");

  int64_t bodyBytes = file.Len().value;
  // Without a known length no Content-Length can be sent, so the object is closed and the request
  // relayed.
  if (bodyBytes < 0) {
    file.Close();
    onlyProxyToTarget(w, r, reqLog);
    return;
  }
  if (bodyBytes == 0) h.Set("Cache-Control", "no-cache");
  h.Set("Content-Length", std::to_string(bodyBytes));
  // A range from byte 0 with no end selects everything and is answered like a request without a
  // range: 200 and no Content-Range.
  const bool whole = (range.start == -1 && range.end == -1) || (range.start == 0 && range.end == -1);
  if (whole) {
    reqLog.Print("rep-->:%s\n", MaskedHeaderText(h));
    w.WriteHeader(200);
  } else {
    const int64_t total = VCacheFileIOCtrlInt64(file, VCF_OP_TOTAL_LENGTH).value;
    // A suffix longer than the resource selects all of it.
    const int64_t start = range.start == -1 ? std::max<int64_t>(0, total - range.end) : range.start;
    if ((total >= 0 && start >= total) || bodyBytes == 0) {
      file.Close();
      h.Del("Content-Type");
      h.Del("Cache-Control");
      h.Del("Vesk-Proxy");
      h.Set("Content-Range", "bytes */" + std::to_string(total));
      h.Set("Content-Length", "0");
      w.WriteHeader(416);
      reqLog.Print("not support range:%s, 416\n", rangeHeader);
      return;
    }
    // The last position comes from the body length, not from the request. The last 200 of 1000
    // bytes start at 1000 - 200 = 800 and end at 800 + 200 - 1, giving "bytes 800-999/1000".
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + bodyBytes - 1,
                                       total >= 0 ? std::to_string(total) : std::string("*")));
    reqLog.Print("rep-->:%s\n", MaskedHeaderText(h));
    w.WriteHeader(206);
  }

  const CopyOutcome copied = copyBody(w, file, bodyBytes, hit, reqLog);
  // Only a running fill gains from reading on; a hit has nothing left to complete.
  const bool continueCache = copied.clientGone && hitMode == "caching";

  const int64_t usedTime = (platform::UnixNanos() - startNanos) / 1000000;
  // Bytes per millisecond turned into kilobits per second: 1048576 bytes in 500 ms give 8192000 /
  // 500 = 16384. The time runs from the arrival of the request, so waiting for the target host
  // lowers the figure, and the other branch avoids dividing by zero.
  const int64_t speed = usedTime > 0 ? (copied.sent * 8000 / 1024) / usedTime : copied.sent * 8 / 1024;
  if (hit) {
    VGStat().IncHit();
  } else {
    VGStat().IncCache();
  }
  reqLog.Print("send complete,%dbytes,%d(ms), speed:%dkbps\n", copied.sent, usedTime, speed);

  // Must come before Close, because a cache file that is still incomplete when closed is deleted
  // rather than published.
  if (continueCache && bodyBytes < kContinueMaxBytes) continueDownload(file, reqLog);
  file.Close();
  checkDoPreload(r, reqLog);
}

void VCacheServer::checkDoPreload(Request& r, const YLogAgent& reqLog) {
  std::string type = ybase::yutil::GuessUrlFileType(r.path);
  if (type != "m3u8") return;
  auto query = platform::ParseQuery(r.raw_query);
  if (query.err) return;
  // With a repeated key lower_bound lands on its first entry. When the key is absent it lands on
  // the next greater one, which the following line turns into "not found".
  auto it = query.value.lower_bound("preloadMode");
  if (it != query.value.end() && it->first != "preloadMode") it = query.value.end();
  const std::string mode = it == query.value.end() ? "" : it->second;
  if (mode != "auto") return;
  reqLog.Print("hit m3u8 preload ts\n");
  preloadMgr().LoadM3u8TS(r.path, mode);
}

}  // namespace vesk
