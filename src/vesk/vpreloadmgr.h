// Pulls the first segment of a cached HLS playlist into the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/io.h"
#include "ybase/ylog/ylogagent.h"
#include "ybase/ylog/ylogbase.h"

namespace vesk {

class VPreloadMgr {
 public:
  void Init(const std::shared_ptr<ybase::ylog::YLogBase>& base);

  // Reads the completely cached playlist at the URL path `m3u8Url` and starts
  // a pull of the segment named on the line after its first "#EXTINF".
  std::string LoadM3u8TS(const std::string& m3u8Url, const std::string& mode);
  // The address of a playlist line: absolute http(s) lines as they are,
  // others under the playlist's directory. Empty when `m3u8Url` does not parse.
  std::string getTSUrl(const std::string& tsPath, const std::string& m3u8Url, const ybase::ylog::YLogAgent& log) const;
  // Reads `address` through the cache manager to its end (at most 15 s) when
  // it is not cached yet, so that it lands in the cache.
  void preloadFile(const std::string& address);

 private:
  ybase::ylog::YLogAgent ya;
  std::atomic<int32_t> preloadIndex{0};
};

VPreloadMgr& preloadMgr();

// The line that follows the first "#EXTINF" line of a playlist, with its
// "\n"; nothing when the playlist ends before it (a last line without "\n"
// does not count).
std::optional<std::string> firstSegmentLine(platform::Reader& playlist);

}  // namespace vesk
