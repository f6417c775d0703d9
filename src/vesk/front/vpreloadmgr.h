// Pulls the first segment of an HLS playlist into the cache, so that a
// player's first segment request is a hit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/task_queue.h"
#include "ybase/ylog/ylogagent.h"
#include "ybase/ylog/ylogbase.h"

namespace vesk {

class VPreloadMgr {
 public:
  // Pulls running at once, and pulls waiting for them at most.
  static constexpr size_t kPullThreads = 2;
  static constexpr size_t kPullsWaiting = 16;

  void Init(const std::shared_ptr<ybase::ylog::YLogBase>& base);

  // Queues the pull of the segment named on the line after the first
  // "#EXTINF" of `playlist`, the first bytes of the playlist at `m3u8Url`
  // (a request path as sent, percent-escapes kept) of `targetHost`, for a
  // client on this host (`loopbackPeer`) or outside it.
  std::string LoadM3u8TS(const std::string& m3u8Url, const std::string& mode, std::string_view playlist,
                         const std::string& targetHost, bool loopbackPeer);
  // The request target of the segment a playlist line names, resolved
  // against the playlist's address; empty when it lies on another host
  // than `targetHost` or does not parse.
  std::string getTSUrl(const std::string& tsPath, const std::string& m3u8Url, const std::string& targetHost) const;
  // Reads `address` through the cache manager to its end (at most 15 s) when
  // it is not cached yet, so that it lands in the cache; on behalf of a
  // client on this host (`loopbackPeer`) or outside it.
  void preloadFile(const std::string& address, bool loopbackPeer);

 private:
  ybase::ylog::YLogAgent ya;
  std::atomic<int32_t> preloadIndex{0};
  // One pull per segment at a time; a flood of playlists queues no more.
  platform::TaskQueue pulls{kPullThreads, kPullsWaiting};
};

VPreloadMgr& preloadMgr();

// The line that follows the first "#EXTINF" line of a playlist, with its
// "\n"; nothing when the playlist ends before it (a last line without "\n"
// does not count: it may have been cut short).
std::optional<std::string> firstSegmentLine(std::string_view playlist);

}  // namespace vesk
