// Picks, for each request, where its body comes from: the complete cached
// copy, a cached range copy that covers it, or a fetch that fills the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/store/vcachefile.h"
#include "vesk/store/vhttpcachefile.h"
#include "vesk/store/vstoreenv.h"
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

// Where a body comes from.
enum class VSource {
  kLocalCopy,  // a copy on the disk
  kFetching,   // the target host, while the cache fills
};

// The answer of a lookup: the body with what it holds, or why there is none.
struct VGetCacheFileResult {
  std::unique_ptr<VCacheFile> value;  // the body
  platform::Error err;
  VNoFileReason reason = VNoFileReason::kNone;
  VSource source = VSource::kLocalCopy;
  int64_t total = -1;  // the resource's length as the body knows it, -1 when unknown
  // The resource bytes the body delivers; nothing when it cannot tell its length.
  std::optional<ybase::yutil::ByteWindow> window;
};

// The cache store as its users see it.
class VStore {
 public:
  virtual ~VStore() = default;
  // The body for a request; the caller closes it. The error beside a body is
  // only the result of positioning it; without a body, the reason says why.
  virtual VGetCacheFileResult GetCacheFile(const VCacheFileOptions& options, const ybase::ylog::YLogAgent& log) = 0;
};

class VCacheMgr : public VStore {
 public:
  // Takes the store's environment, creates the manager's agent and the cache
  // directory.
  void Init(const std::shared_ptr<ybase::ylog::YLogBase>& base, VStoreEnv env);
  const VStoreEnv& Env() const { return env; }

  VGetCacheFileResult GetCacheFile(const VCacheFileOptions& options, const ybase::ylog::YLogAgent& log) override;
  // "hit" when the complete copy of `path` (with or without a leading "/")
  // is on disk, "nohit" otherwise, "unkown" when the path maps to no file.
  std::string CheckCacheFile(const std::string& path);

  // Deletes the copies whose names do not parse or whose size does not match
  // their name and returns the others.
  std::vector<VCFileInfo> checkDelErrFiles(const std::string& copyDir, const std::vector<VCFileInfo>& infos);
  // The first published copy (in list order) that holds every byte `range` names.
  static std::optional<VCFileInfo> findBestHitFileOK(const std::vector<VCFileInfo>& infos,
                                                     const ybase::yutil::ByteRange& range);

 private:
  // The body from a complete copy or from a range copy that covers the request.
  std::optional<VGetCacheFileResult> findLocalCopy(const std::string& cachePath, const VCacheFileOptions& options,
                                                   const ybase::ylog::YLogAgent& log);
  // The body from the target host: read from the resource's running fill,
  // or from a new fill, or fetched on its own when nothing is cached.
  VGetCacheFileResult fetch(const std::string& cachePath, const VCacheFileOptions& options,
                            const ybase::ylog::YLogAgent& log);

  ybase::ylog::YLogAgent ya;
  VStoreEnv env;
};

VCacheMgr& cacheMgr();

}  // namespace vesk
