// A fixture for the tests that fetch from the target host: the scripted
// origin as target host, a fresh cache directory and the service log.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "../../support/origin.h"
#include "../../support/testutil.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store_testutil.h"
#include "test_log.h"
#include "vesk/core/vlog.h"
#include "vesk/store/vcachefile.h"
#include "vesk/store/vfill.h"
#include "vesk/store/vstoreenv.h"

namespace vesktest {

class UpstreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServiceLogFile();
    origin = std::make_unique<testsupport::Origin>();
  }
  static void TearDownTestSuite() { origin.reset(); }

  void SetUp() override {
    env = StoreEnv(cache.path(), origin->Url(), recordedUses, recordedReports);
    env.diskUsage = [](const std::string&) {
      const uint64_t free = uint64_t(1) << 40;
      return ybase::yutil::DiskUsageResult{{free, 0, free}, {}};
    };
    origin->Reset();
  }

  // Fills outlive their readers and record uses and reports into this
  // fixture until they end.
  void TearDown() override {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return env.fills->Count() == 0; }, std::chrono::seconds(30)));
  }

  // The request's log agent.
  static ybase::ylog::YLogAgent reqLog() { return vesk::LA(); }

  // The directory that holds the copies of `url` and the cache path of its complete copy.
  std::string cachePathOf(const std::string& url) const { return env.CachePathOf(url); }
  std::string copyDirOf(const std::string& url) const { return platform::SplitPath(cachePathOf(url)).first; }
  std::vector<std::string> copies(const std::string& url) const {
    std::vector<std::string> names;
    for (const auto& e : platform::ReadDirSorted(copyDirOf(url)).value) names.push_back(e.name);
    return names;
  }

  // Uses of cache files recorded since the last call.
  std::vector<std::string> uses() { return recordedUses.Take(); }

  // Reports of `eventId` made since the last call (all are taken).
  std::vector<nlohmann::json> takeReports(const std::string& eventId) { return recordedReports.Take(eventId); }

  // Reads the object to its end in chunks of `chunk` bytes; the error that ended it.
  static platform::Error readAll(vesk::VCacheFile& file, std::string& out, int64_t chunk = 1000) {
    std::string buf(size_t(chunk), '\0');
    for (;;) {
      auto r = file.Read(buf.data(), chunk);
      if (r.value > 0) out.append(buf.data(), size_t(r.value));
      if (r.err) return r.err;
      if (r.value == 0) return platform::Error::New("read made no progress");
    }
  }

  static bool logged(const std::string& text) { return ServiceLogText().find(text) != std::string::npos; }

  static inline std::unique_ptr<testsupport::Origin> origin;
  testsupport::TempDir cache;
  RecordedUses recordedUses;
  RecordedReports recordedReports;
  vesk::VStoreEnv env;
};

}  // namespace vesktest
