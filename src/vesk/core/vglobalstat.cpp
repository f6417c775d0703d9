/*
 * Turns the shared counters into JSON and logs them from one detached thread, together with disk
 * and memory figures. TimerPrint keeps the schedule and calls printStatus, which reads the outside
 * figures through the callbacks in StatusSources. The thread holds a plain `this` and never ends,
 * so the record must outlive it, as the one from VGStat does.
 */
#include "vesk/core/vglobalstat.h"

#include <fmt/printf.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "vesk/core/vcacheconfig.h"
#include "vesk/store/vdisklrumgr.h"
#include "vesk/core/vlog.h"
#include "vesk/core/vreportmgr.h"

namespace vesk {

// Each counter is loaded on its own, so a request counted between two loads can show in one number
// and not yet in another. The ordered JSON type keeps the insertion order.
std::string VGlobalStat::ToJSON() const {
  nlohmann::ordered_json j;
  j["version"] = kProxyVersion;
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

CachedDiskTotals cleanerTotals() {
  return {diskLRUMgr().GetCachedDiskSize(), diskLRUMgr().GetCachedDiskCount()};
}

void VGlobalStat::TimerPrint(std::chrono::nanoseconds period, StatusSources sources) {
  std::thread([this, period, sources = std::move(sources)] {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    int64_t tick = 1;  // the next tick: start + tick * period
    for (;;) {
      std::this_thread::sleep_until(start + tick * period);
      printStatus(LA(), sources);
      // A tick that fell due during the cycle runs at once; the ones before
      // the last that fell due are dropped.
      const int64_t fallenDue = (Clock::now() - start) / period;
      // With a 60 s period, a first cycle ending at 70 s gives fallenDue 1, so tick becomes 2 (120
      // s). If it ends at 200 s, fallenDue is 3: tick 3 (180 s) runs at once and tick 2 is
      // dropped.
      tick = fallenDue > tick ? fallenDue : tick + 1;
    }
  }).detach();
}

void VGlobalStat::printStatus(const ybase::ylog::YLogAgent& log, const StatusSources& sources) const {
  log.Print("status:%s\n", ToJSON());

  const auto disk = sources.diskUsage(cacheCofig().GetCachePath());
  // A failed disk query skips only the disk line; the memory figures below are still logged.
  if (!disk.err) {
    const CachedDiskTotals cached = sources.cachedDisk();
    log.Print("disk, total:%dMB, free:%dMB, cachedDiskSize:%dMB, cachedDiskCount:%d\n", disk.status.All / 1048576,
              disk.status.Free / 1048576, cached.size / 1024 / 1024, cached.count);
  }

  const platform::MemStats mem = sources.memStats();
  log.Print(
      "memstats Alloc:%dKB, Sys:%dKB, StackInuse:%dKB, StackSys:%dKB, HeapInuse:%dKB, heapObjects:%d, mcache:%dKB, "
      "mspan:%dKB\n",
      mem.Alloc / 1024, mem.Sys / 1024, mem.StackInuse / 1024, mem.StackSys / 1024, mem.HeapInuse / 1024,
      mem.HeapObjects, mem.MCacheInuse / 1024, mem.MSpanInuse / 1024);

  // Exactly 50000 objects raise nothing.
  if (mem.HeapObjects > kMaxHeapObjects) {
    reportMgr().ReportMemoryObjectsTooMuch(fmt::sprintf("size:%d", mem.HeapObjects));
  }
}

VGlobalStat& VGStat() {
  // Never destroyed: detached tasks use it until the process ends.
  static auto* const statRecord = new VGlobalStat;
  return *statRecord;
}

}  // namespace vesk
