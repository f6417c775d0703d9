// Process-wide counters; they only grow, by atomic adds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/memstats.h"
#include "ybase/yutil/yutil.h"
#include "ybase/ylog/ylogagent.h"

namespace vesk {

// The disk cleaner's totals as the status timer shows them.
struct CachedDiskTotals {
  int64_t size = 0;
  int64_t count = 0;
};

// The totals of diskLRUMgr().
CachedDiskTotals cleanerTotals();

// What a status cycle reads besides the counters; the service's own sources
// unless replaced.
struct StatusSources {
  std::function<ybase::yutil::DiskUsageResult(const std::string& path)> diskUsage = ybase::yutil::GetDiskUsage;
  std::function<CachedDiskTotals()> cachedDisk = cleanerTotals;
  std::function<platform::MemStats()> memStats = platform::ReadMemStats;
};

inline constexpr std::chrono::seconds kStatusPeriod{60};
// Live heap objects above which every status cycle raises a report.
inline constexpr uint64_t kMaxHeapObjects = 50000;

class VGlobalStat {
 public:
  void IncHit() { HitCount.fetch_add(1, std::memory_order_relaxed); }
  void IncCache() { CacheCount.fetch_add(1, std::memory_order_relaxed); }
  void IncProxy() { ProxyCount.fetch_add(1, std::memory_order_relaxed); }
  void IncError() { ErrorCount.fetch_add(1, std::memory_order_relaxed); }
  void IncPreload() { PreloadCount.fetch_add(1, std::memory_order_relaxed); }
  void IncR404() { R404Count.fetch_add(1, std::memory_order_relaxed); }
  void IncR5XX() { R5XXCount.fetch_add(1, std::memory_order_relaxed); }
  void IncDelete() { DeleteCount.fetch_add(1, std::memory_order_relaxed); }
  // Add n / 1024 (rounded down): called once per chunk copied.
  void IncHitSize(int64_t n) { HitSizeKB.fetch_add(int32_t(n / 1024), std::memory_order_relaxed); }
  void IncCacheSize(int64_t n) { CacheSizeKB.fetch_add(int32_t(n / 1024), std::memory_order_relaxed); }

  // The counters as JSON: "version" first, then the counters in declaration order.
  std::string ToJSON() const;

  // Starts the status timer's task and returns: a status cycle every period,
  // the first one period from now. While a cycle runs one tick may fall due
  // and wait; later ones are dropped.
  void TimerPrint(std::chrono::nanoseconds period = kStatusPeriod, StatusSources sources = {});
  // One status cycle: the counters, disk and memory lines on `log`, then a
  // "memoryobjtoomuch" report when more than kMaxHeapObjects objects live.
  void printStatus(const ybase::ylog::YLogAgent& log, const StatusSources& sources) const;

  std::atomic<int32_t> HitCount{0};
  std::atomic<int32_t> CacheCount{0};
  std::atomic<int32_t> ProxyCount{0};
  std::atomic<int32_t> ErrorCount{0};
  std::atomic<int32_t> PreloadCount{0};
  std::atomic<int32_t> HitSizeKB{0};
  std::atomic<int32_t> CacheSizeKB{0};
  std::atomic<int32_t> R404Count{0};
  std::atomic<int32_t> R5XXCount{0};
  std::atomic<int32_t> DeleteCount{0};
};

// The one counters record, its version text stamped.
VGlobalStat& VGStat();

}  // namespace vesk
