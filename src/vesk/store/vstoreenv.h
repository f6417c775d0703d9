// What the cache store works with, built once at start-up and handed to each
// part of the store: the store reaches for no process-wide object itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "vesk/store/vcachefile.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

class VFillRegistry;
class VOpenCopies;

// Records the use of a cache file (the LRU cleaner takes uses in).
class VUseRecorder {
 public:
  // The modification time of a file that was not looked at.
  static constexpr int64_t kModifiedUnknown = -1;

  virtual ~VUseRecorder() = default;
  // `modifiedSecond` is the file's modification time as last seen (Unix
  // seconds), or kModifiedUnknown.
  virtual void AccessFile(const std::string& file, int64_t modifiedSecond) = 0;
};

// Where the store reports events and counts what the service counts.
class VStoreReports {
 public:
  virtual ~VStoreReports() = default;
  // A fetch from the target host that failed: its status, 699 without an answer.
  virtual void ResDown(const std::string& url, int statusCode, const std::string& reason) = 0;
  // A chunk written to the disk slower than the writer's limit.
  virtual void DiskSlow(const std::string& file) = 0;
  // The cache volume is smaller than the cleaner's floor.
  virtual void DiskFull(const std::string& reason) = 0;
  // A fetch the target host answered with 404, or with a 5xx status.
  virtual void CountNotFound() = 0;
  virtual void CountServerError() = 0;
  // A cache file the cleaner deleted.
  virtual void CountDeleted() = 0;
  // Bytes a fill fetched for the cache after its last reader left.
  virtual void CountContinuedBytes(int64_t bytes) = 0;
};

std::shared_ptr<VFillRegistry> NewFillRegistry();
std::shared_ptr<VOpenCopies> NewOpenCopies();

using DiskUsageSource = std::function<ybase::yutil::DiskUsageResult(const std::string& path)>;

struct VStoreEnv {
  std::string cacheRoot;   // the cache directory, ending with the separator
  std::string keyPrefix;   // first element of every cache key, see VCacheKeyPrefix
  std::string targetHost;  // "scheme://host[:port]" the fetches go to
  std::string userAgent;   // the User-Agent of every fetch
  std::shared_ptr<platform::HttpClient> upstream;
  VUseRecorder* uses = nullptr;
  VStoreReports* reports = nullptr;
  const VClock* clock = &VSystemClock();
  // The cache volume's usage; its free bytes decide whether a copy is written.
  DiskUsageSource diskUsage = ybase::yutil::GetDiskUsage;
  // The running fills; shared by every copy of the environment.
  std::shared_ptr<VFillRegistry> fills = NewFillRegistry();
  // Descriptors of recently served copies; shared likewise.
  std::shared_ptr<VOpenCopies> openCopies = NewOpenCopies();
  // A fill without readers stops after this long without a byte, or this
  // long after its last reader left.
  std::chrono::milliseconds continueStallLimit{std::chrono::seconds(5)};
  std::chrono::milliseconds continueTotalLimit{std::chrono::seconds(45)};

  // The cache path of a URL: the cache root joined with its key; empty when
  // the URL has no key.
  std::string CachePathOf(std::string_view url) const;
  // Free bytes of the cache volume, -1 when unknown.
  int64_t FreeBytes() const;
};

// The cache directory `path` in the form the store uses: cleaned, ending
// with the separator.
std::string VCacheRoot(const std::string& path);
// The first four hex digits of the target host's MD5.
std::string VCacheKeyPrefix(std::string_view targetHost);

}  // namespace vesk
