/*
 * Turns the top of a playlist into one background pull. LoadM3u8TS finds the segment line,
 * getTSUrl resolves it to a request target, and the bounded queue later runs preloadFile, which
 * reads the cache file and discards the bytes. The playlist's caller gets no result from the pull:
 * its outcome shows only in the log and in the global counters.
 */
#include "vesk/front/vpreloadmgr.h"

#include <algorithm>
#include <chrono>

#include "platform/paths.h"
#include "platform/url.h"
#include "vesk/store/vcachemgr.h"
#include "vesk/core/vglobalstat.h"
#include "vesk/core/vlog.h"
#include "vesk/core/vbodycopy.h"
#include "vesk/core/vtimelimits.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

namespace {

// Counted from the moment the cache file is in hand, so time spent in the queue or inside
// GetCacheFile does not use it up.
constexpr auto kPreloadReadLimit = std::chrono::seconds(15);

// Strips CR and LF from both ends only, so "a.ts\r\n" becomes "a.ts". Spaces stay, and getTSUrl
// refuses an address that holds one.
std::string trimLineEnds(std::string text) {
  auto is_end = [](char c) { return c == '\r' || c == '\n'; };
  while (!text.empty() && is_end(text.back())) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && is_end(text[lead])) ++lead;
  return text.substr(lead);
}

}  // namespace

void VPreloadMgr::Init(const std::shared_ptr<ybase::ylog::YLogBase>& base) {
  ya = ybase::ylog::NewLogAgent(base);
  ya.SetPrefix("PreLoadMgr");
  ya.Print("Init\n");
}

// Returns an empty string on every path, so the result tells a caller nothing; `mode` is only
// logged.
std::string VPreloadMgr::LoadM3u8TS(const std::string& m3u8Url, const std::string& mode, std::string_view playlist,
                                    const std::string& targetHost, bool loopbackPeer) {
  ya.Print("LoadM3u8TS, m3u8Url:%s, preloadMode:%s\n", m3u8Url, mode);
  const auto line = firstSegmentLine(playlist);
  if (!line) return "";
  const std::string address = getTSUrl(*line, m3u8Url, targetHost);
  if (address.empty()) {
    ya.Print("not preload, segment not on the target host:%s\n", trimLineEnds(*line));
    return "";
  }
  // The address doubles as the queue's key for spotting duplicates. The task captures it by value
  // because the local string is gone by the time a pull thread runs.
  switch (pulls.Post(address, [this, address, loopbackPeer] { preloadFile(address, loopbackPeer); })) {
    case platform::TaskQueue::Posted::kQueued:
      break;
    case platform::TaskQueue::Posted::kDuplicate:
      ya.Print("preload of %s already queued\n", address);
      break;
    case platform::TaskQueue::Posted::kFull:
      ya.ErrorPrint("preload queue full, dropped:%s\n", address);
      break;
  }
  return "";
}

std::optional<std::string> firstSegmentLine(std::string_view playlist) {
  bool afterExtinf = false;
  for (size_t nl; (nl = playlist.find('\n')) != std::string_view::npos; playlist.remove_prefix(nl + 1)) {
    const std::string_view line = playlist.substr(0, nl + 1);
    // Tested before the tag check below, so the line right after "#EXTINF" is returned whatever it
    // holds: "#EXTM3U\n#EXTINF:9,\na.ts\n" gives "a.ts\n".
    if (afterExtinf) return std::string(line);
    if (line.starts_with("#EXTINF")) afterExtinf = true;
  }
  return std::nullopt;
}

std::string VPreloadMgr::getTSUrl(const std::string& tsPath, const std::string& m3u8Url,
                                  const std::string& targetHost) const {
  std::string line = trimLineEnds(tsPath);
  std::replace(line.begin(), line.end(), '\\', '/');
  if (line.empty()) return "";
  std::string target;
  const size_t colon = line.find(':');
  if (line.starts_with("//") || (colon != std::string::npos && colon < line.find_first_of("/?"))) {
    // An address with its own host: only the target host's are fetched.
    const std::string absolute = line.starts_with("//") ? targetHost.substr(0, targetHost.find(':') + 1) + line : line;
    const std::string origin = platform::HttpOrigin(absolute);
    // The empty case needs its own test: two addresses without a usable origin would otherwise
    // compare equal.
    if (origin.empty() || origin != platform::HttpOrigin(targetHost)) return "";
    auto requestTarget = platform::RequestTarget(absolute);
    if (requestTarget.err) return "";
    target = requestTarget.value;
  } else if (line.starts_with("/")) {
    target = line;
  } else {
    // Keeps everything up to the last slash: "0.ts" in "/live/a/index.m3u8" becomes
    // "/live/a/0.ts". Without a slash, rfind gives npos, npos + 1 wraps to 0 and the directory is
    // empty.
    std::string dir = m3u8Url.substr(0, m3u8Url.rfind('/') + 1);
    std::replace(dir.begin(), dir.end(), '\\', '/');
    target = dir + line;
  }
  // No fragment; a space or control character has no place in an address.
  target = target.substr(0, target.find('#'));
  // The unsigned parameter matters: as a signed char, a byte beyond ASCII would be negative and be
  // refused as a control character.
  if (std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) return "";
  // Dot elements go, never above the root; the query stays as written.
  const size_t query = target.find('?');
  // The query is split off first, so that ".." or "//" inside it survives the cleaning.
  const std::string path = platform::CleanPath("/" + target.substr(0, query), '/');
  return query == std::string::npos ? path : path + target.substr(query);
}

void VPreloadMgr::preloadFile(const std::string& address, bool loopbackPeer) {
  // Atomic because two pull threads may count at once; the number only tells their log lines
  // apart.
  const int n = preloadIndex.fetch_add(1) + 1;
  ybase::ylog::YLogAgent log = ybase::ylog::NewLogAgent(LB());
  log.SetPrefix(fmt::format("PreLoad:{},{}", n, LogBaseName(ybase::yutil::GetHttpBaseName(address))));
  log.Print("preloadFile:%s\n", address);

  VCacheFileOptions options;
  options.urls = address;
  options.loopbackPeer = loopbackPeer;
  auto got = cacheMgr().GetCacheFile(options, log);
  if (!got.value) {
    log.ErrorPrint("VMgr().GetCacheFile e:%s\n", got.err);
    return;
  }
  VCacheFile& file = *got.value;
  // Only a fetch that this call finds under way is read on; any other source is closed unread.
  if (got.source != VSource::kFetching) {
    log.Print("not preload, state:%s\n", "hit");
    (void)file.Close();  // the body logs its own close; nothing is left to undo
    return;
  }
  // The limit is a deadline on every read, so a stalled target host cannot
  // hold the pull past it.
  const auto deadline = std::chrono::steady_clock::now() + VTimeLimit(kPreloadReadLimit);
  // Set before the first read. The same deadline is tested between chunks by `proceed`, which ends
  // a pull that is slow but never stalls.
  file.SetReadDeadline(deadline);
  log.Print("start download\n");
  const auto pastDeadline = [&] { return std::chrono::steady_clock::now() >= deadline; };
  VBodyCopyOptions pull;
  pull.proceed = [&] { return !pastDeadline(); };
  pull.onChunk = [](int64_t n) { VGStat().IncCacheSize(n); };
  const VBodyCopyResult copied = VCopyBody(file, VDiscardSink(), pull);
  if (copied.end == VBodyCopyResult::End::kEndOfStream) {
    VGStat().IncPreload();
    (void)file.Close();  // as above
    log.Print("preload complete recv io.EOF\n");
    return;
  }
  // A read cut off by its deadline need not end as kStopped, so the clock is asked again to tell a
  // timeout from a real failure.
  if (copied.end == VBodyCopyResult::End::kStopped || pastDeadline()) {
    log.Print("preload recv timeout\n");
  } else {
    log.Print("preload error recv error:%s\n", copied.err);
  }
  (void)file.Close();  // as above
}

VPreloadMgr& preloadMgr() {
  // Never destroyed: detached tasks use it until the process ends.
  static auto* const mgr = new VPreloadMgr;
  return *mgr;
}

}  // namespace vesk
