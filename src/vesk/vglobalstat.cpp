/*
 * Turns the counters into JSON text and holds their one instance, built on the first VGStat()
 * call.
 */
#include "vesk/vglobalstat.h"

#include <nlohmann/json.hpp>

#include "vesk/vlog.h"

namespace vesk {

std::string VGlobalStat::ToJSON() const {
  nlohmann::ordered_json j;
  j["version"] = kProxyVersion;
  // Each load stands alone, so values read while other threads add may not belong to one moment.
  j["hitCount"] = HitCount.load();
  j["cacheCount"] = CacheCount.load();
  j["proxyCount"] = ProxyCount.load();
  j["errorCount"] = ErrorCount.load();
  j["preloadCount"] = PreloadCount.load();
  j["hitSizeKB"] = HitSizeKB.load();
  j["cacheSizeKB"] = CacheSizeKB.load();
  j["r404Count"] = R404Count.load();
  j["r5XXCount"] = R5XXCount.load();
  j["deleteCount"] = DeleteCount.load();
  return j.dump();
}

VGlobalStat& VGStat() {
  static VGlobalStat stat;
  return stat;
}

}  // namespace vesk
