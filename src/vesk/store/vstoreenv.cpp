#include "vesk/store/vstoreenv.h"

#include "platform/paths.h"
#include "vesk/store/vfill.h"

namespace vesk {

std::string VStoreEnv::CachePathOf(std::string_view url) const {
  const std::string key = VUrl2Pathfile(keyPrefix, url);
  return key.empty() ? "" : platform::JoinPath(cacheRoot, key);
}

int64_t VStoreEnv::FreeBytes() const {
  auto usage = diskUsage(cacheRoot);
  return usage.err ? -1 : int64_t(usage.status.Free);
}

std::shared_ptr<VFillRegistry> NewFillRegistry() { return std::make_shared<VFillRegistry>(); }

std::string VCacheRoot(const std::string& path) {
  std::string cleaned = platform::CleanPath(path);
  if (cleaned.back() != platform::kPathSeparator) cleaned.push_back(platform::kPathSeparator);
  return cleaned;
}

std::string VCacheKeyPrefix(std::string_view targetHost) { return ybase::yutil::Md5string(targetHost).substr(0, 4); }

}  // namespace vesk
