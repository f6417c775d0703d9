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
#include "test_log.h"
#include "vesk/core/vcacheconfig.h"
#include "vesk/store/vcachefile.h"
#include "vesk/store/vcachefilewithwriter.h"
#include "vesk/store/vdisklrumgr.h"
#include "vesk/core/vlog.h"
#include "vesk/core/vreportmgr.h"

namespace vesktest {

class UpstreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServiceLogFile();
    origin = std::make_unique<testsupport::Origin>();
  }
  static void TearDownTestSuite() { origin.reset(); }

  void SetUp() override {
    vesk::cacheCofig().SetTargetHost(origin->Url());
    vesk::cacheCofig().SetCachePath(cache.path());
    vesk::SetDiskFreeSource([](const std::string&) { return int64_t(1) << 40; });
    origin->Reset();
    uses();
    takeReports("");
  }
  void TearDown() override { vesk::SetDiskFreeSource(ybase::yutil::GetDiskFree); }

  // The request's log agent.
  static ybase::ylog::YLogAgent reqLog() { return vesk::LA(); }

  // The directory that holds the copies of `url` and the cache path of its complete copy.
  static std::string cachePathOf(const std::string& url) {
    return platform::JoinPath(vesk::cacheCofig().GetCachePath(), vesk::VUrl2Pathfile(url));
  }
  static std::string copyDirOf(const std::string& url) { return platform::SplitPath(cachePathOf(url)).first; }
  static std::vector<std::string> copies(const std::string& url) {
    std::vector<std::string> names;
    for (const auto& e : platform::ReadDirSorted(copyDirOf(url)).value) names.push_back(e.name);
    return names;
  }

  // Uses of cache files recorded since the last call.
  static std::vector<std::string> uses() {
    std::vector<std::string> out;
    for (std::string p = vesk::diskLRUMgr().getAccessListOne(); !p.empty();
         p = vesk::diskLRUMgr().getAccessListOne()) {
      out.push_back(p);
    }
    return out;
  }

  // Reports of `eventId` queued since the last call (all are taken).
  static std::vector<nlohmann::json> takeReports(const std::string& eventId) {
    std::vector<nlohmann::json> out;
    const std::string all = vesk::reportMgr().GetAllReport();
    if (all.empty()) return out;
    const auto parsed = nlohmann::json::parse(all);
    for (const auto& r : parsed["reports"]) {
      if (r["eventId"] == eventId) out.push_back(r);
    }
    return out;
  }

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
};

}  // namespace vesktest
