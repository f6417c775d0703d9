// Helpers for the cache store tests: a clock the test sets, a private log and
// a store environment whose uses and reports the test reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../support/testutil.h"
#include "platform/paths.h"
#include "vesk/core/vlog.h"
#include "vesk/store/vcachefile.h"
#include "vesk/store/vstoreenv.h"
#include "ybase/ylog/ylogagent.h"
#include "ybase/ylog/ylogbase.h"

namespace vesktest {

inline constexpr int64_t kSecond = 1000000000;

// Wall time stands where the test puts it; each steady reading advances by
// `steadyStep`, so every measured duration is exactly that step.
class ManualClock : public vesk::VClock {
 public:
  explicit ManualClock(int64_t unixSeconds) : wall(unixSeconds * kSecond) {}
  int64_t UnixNanos() const override { return wall.load(); }
  int64_t SteadyNanos() const override { return steady.fetch_add(steadyStep.load()); }

  std::atomic<int64_t> wall;
  std::atomic<int64_t> steadyStep{0};
  mutable std::atomic<int64_t> steady{0};
};

// A log base of its own writing to a file in `dir`.
class CapturedLog {
 public:
  explicit CapturedLog(const testsupport::TempDir& dir) : file(dir / "test-log.txt") {
    base = ybase::ylog::YLogBase::New();
    base->SetStdOutput(false);
    base->SetFileOutput(true);
    base->SetFileOutputInfo(file, 1 << 20);
    base->Start();
  }
  ybase::ylog::YLogAgent Agent() const { return base->NewLogAgent(); }
  std::string Text() const {
    base->Flush();
    return testsupport::ReadFile(file);
  }

  std::string file;
  std::shared_ptr<ybase::ylog::YLogBase> base;
};

// Keeps the uses the store records, in order and cleaned as the cleaner
// queues them.
class RecordedUses : public vesk::VUseRecorder {
 public:
  void AccessFile(const std::string& file, int64_t) override {
    std::lock_guard lock(mu);
    files.push_back(platform::CleanPath(file));
  }
  // The uses recorded since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(files, {});
  }

 private:
  std::mutex mu;
  std::vector<std::string> files;
};

// Keeps the store's reports as the report queue words them ("eventId",
// "url", "statusCode", "reason") and its counts.
class RecordedReports : public vesk::VStoreReports {
 public:
  void ResDown(const std::string& url, int statusCode, const std::string& reason) override {
    push("resdown", url, statusCode, reason);
  }
  void DiskSlow(const std::string& file) override { push("diskslow", "", 0, file); }
  void DiskFull(const std::string& reason) override { push("diskfull", "", 0, reason); }
  void CountNotFound() override { ++notFound; }
  void CountServerError() override { ++serverErrors; }
  void CountDeleted() override { ++deleted; }
  void CountContinuedBytes(int64_t bytes) override { continuedBytes += bytes; }

  // The reports of `eventId` since the last call (all are taken).
  std::vector<nlohmann::json> Take(const std::string& eventId) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (auto& r : reports) {
      if (r["eventId"] == eventId) out.push_back(std::move(r));
    }
    reports.clear();
    return out;
  }

  std::atomic<int> notFound{0};
  std::atomic<int> serverErrors{0};
  std::atomic<int> deleted{0};
  std::atomic<int64_t> continuedBytes{0};

 private:
  void push(const char* eventId, const std::string& url, int statusCode, const std::string& reason) {
    std::lock_guard lock(mu);
    reports.push_back({{"eventId", eventId}, {"url", url}, {"statusCode", statusCode}, {"reason", reason}});
  }
  std::mutex mu;
  std::vector<nlohmann::json> reports;
};

// A store environment over `cacheDir` and `targetHost` whose uses and reports
// go to the given records.
inline vesk::VStoreEnv StoreEnv(const std::string& cacheDir, const std::string& targetHost, RecordedUses& uses,
                                RecordedReports& reports) {
  vesk::VStoreEnv env;
  env.cacheRoot = vesk::VCacheRoot(cacheDir);
  env.targetHost = targetHost;
  env.keyPrefix = vesk::VCacheKeyPrefix(targetHost);
  env.userAgent = vesk::kProxyVersion;
  static const auto client = platform::HttpClient::Create(platform::ClientOptions{});
  env.upstream = client;
  env.uses = &uses;
  env.reports = &reports;
  return env;
}

}  // namespace vesktest
