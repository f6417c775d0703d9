#include "vesk/vcacheserver.h"

namespace vesk {

void VCacheServer::cachedServeHTTP(platform::ResponseWriter& w, platform::Request& r,
                                   const ybase::ylog::YLogAgent& reqLog, int64_t) {
  onlyProxyToTarget(w, r, reqLog);
}

void VCacheServer::checkDoPreload(platform::Request&, const ybase::ylog::YLogAgent&) {}

}  // namespace vesk
