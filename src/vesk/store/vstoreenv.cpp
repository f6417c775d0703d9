#include "vesk/store/vstoreenv.h"

#include "platform/paths.h"
#include "vesk/store/vfill.h"

namespace vesk {

std::string VStoreEnv::CachePathOf(std::string_view url) const {
  // The root is clean and ends with a separator, and the key's path is
  // clean and rooted: put together as they are, the whole is clean.
  const std::string path = VUrlKeyPath(url);
  if (path.empty()) return "";
  std::string full;
  full.reserve(cacheRoot.size() + keyPrefix.size() + path.size());
  full.append(cacheRoot);
  full.append(keyPrefix);
  if (path.size() > 1) full.append(path);  // a path of the root alone adds nothing
  return full;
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
