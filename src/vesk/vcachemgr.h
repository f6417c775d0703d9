// Picks, for each request, where its body comes from: the complete cached
// copy, a cached range copy that covers it, or a fetch that fills the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/vcachefile.h"
#include "vesk/vhttpcachefile.h"
#include "ybase/ylog/ylogagent.h"
#include "ybase/ylog/ylogbase.h"

namespace vesk {

// Why GetCacheFile gave no object.
enum class VNoFileReason {
  kNone,          // an object was given
  kNoCacheKey,    // the URL maps to no cache path
  kUpstreamDown,  // the target host timed out or could not be reached: asking again would only wait again
  kFetchFailed,   // another failure of the fetch
  kNotServable,   // the target host's answer cannot be served from here (its status, or a body off the range)
};

struct VGetCacheFileResult {
  std::unique_ptr<VCacheFile> value;
  platform::Error err;
  VNoFileReason reason = VNoFileReason::kNone;
};

class VCacheMgr {
 public:
  // Creates the manager's agent and the cache directory.
  void Init(const std::shared_ptr<ybase::ylog::YLogBase>& base);

  // The body for a request; the caller closes it. The error beside an object
  // is only the result of positioning it; without an object, the reason says why.
  VGetCacheFileResult GetCacheFile(const VCacheFileOptions& options, const ybase::ylog::YLogAgent& log);
  // "hit" when the complete copy of `path` (with or without a leading "/")
  // is on disk, "nohit" otherwise, "unkown" when the path maps to no file.
  std::string CheckCacheFile(const std::string& path);

  // Deletes the copies whose names do not parse or whose size does not match
  // their name and returns the others.
  std::vector<VCFileInfo> checkDelErrFiles(const std::string& copyDir, const std::vector<VCFileInfo>& infos);
  // The first published copy (in list order) that covers the request.
  std::optional<VCFileInfo> findBestHitFileOK(const std::vector<VCFileInfo>& infos, int64_t start, int64_t end);

 private:
  ybase::ylog::YLogAgent ya;
};

VCacheMgr& cacheMgr();

}  // namespace vesk
