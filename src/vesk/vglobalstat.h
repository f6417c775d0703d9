// Process-wide counters; they only grow, by atomic adds.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vesk {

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
