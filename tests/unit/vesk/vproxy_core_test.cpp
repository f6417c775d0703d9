/*
 * Checks the proxy's core services: where its directories are found, how settings are stored and
 * written as JSON, how the report queue fills and drains, and how statistics count kilobytes. The
 * directory tests swap environment variables for their own duration. The other tests build objects
 * of their own, except the one for VProxySetConfig, which changes the process-wide configuration
 * and does not put it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "test_log.h"
#include "vesk/core/vcacheconfig.h"
#include "vesk/verrors/verrors.h"
#include "vesk/core/vglobalstat.h"
#include "vesk/core/vproxy.h"
#include "vesk/core/vreportmgr.h"

namespace vesk {
namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // A null value asks for the variable to be unset, which is not the same as setting it to an
  // empty text.
  explicit ScopedEnv(const std::map<std::string, const char*>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // Copies the old text before the variable is changed, because the pointer from getenv may
      // not survive a setenv or unsetenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) {
        ::setenv(name.c_str(), value, 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // nullopt marks a variable that did not exist, so the destructor removes it again and does not
  // leave an empty one behind.
  std::map<std::string, std::optional<std::string>> saved_;
};

// HOME wins over USERPROFILE, and HOMEDRIVE joined with HOMEPATH comes last. An empty variable
// counts as missing: with HOME and USERPROFILE both empty, "C:" and "/x" give "C:/x". A drive
// without a path gives no home at all.
TEST(FindServiceDirs, HomeLookupOrder) {
  const struct {
    const char *home, *profile, *drive, *path;
    const char* want_home;
  } cases[] = {
      {"/home/u", "/p", "C:", "\\x", "/home/u"},
      {nullptr, "/users/x", "C:", "\\x", "/users/x"},
      {"", "", "C:", "/x", "C:/x"},
      {nullptr, nullptr, "C:", nullptr, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"HOME", c.home}, {"USERPROFILE", c.profile}, {"HOMEDRIVE", c.drive}, {"HOMEPATH", c.path}});
    const ServiceDirs dirs = FindServiceDirs("/opt/app/veskProxy");
    EXPECT_EQ(dirs.home, c.want_home);
    // Without a home the directories depend on the program's path, which the next test covers.
    if (*c.want_home) {
      EXPECT_EQ(dirs.cache_dir, std::string(c.want_home) + "/.vesk/cache/");
      EXPECT_EQ(dirs.log_dir, std::string(c.want_home) + "/.vesk/logs/");
    }
  }
}

// The program's directory is what stands before the last slash, and a bare program name falls back
// to "./". Logs then go straight into that directory, while the cache still gets a folder of its
// own.
TEST(FindServiceDirs, WithoutHomeUsesTheProgramDirectory) {
  ScopedEnv env({{"HOME", nullptr}, {"USERPROFILE", nullptr}, {"HOMEDRIVE", nullptr}, {"HOMEPATH", nullptr}});
  const ServiceDirs dirs = FindServiceDirs("D:/app/veskProxy.exe");
  EXPECT_EQ(dirs.cache_dir, "D:/app/cache/");
  EXPECT_EQ(dirs.log_dir, "D:/app/");
  EXPECT_EQ(FindServiceDirs("veskProxy").cache_dir, "./cache/");
}

// Cleaning works on the text: "/a/./b/../c" loses the "." and the "b/.." pair and becomes "/a/c",
// then gets its closing slash. An empty path becomes "./", and the root keeps its single slash.
TEST(VCacheCofing, SetCachePathCleansAndEndsWithSeparator) {
  VCacheCofing config;
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"D:/c//x", "D:/c/x/"}, {"D:/c/x/", "D:/c/x/"}, {"", "./"}, {"/", "/"}, {"/a/./b/../c", "/a/c/"}};
  for (const auto& c : cases) {
    config.SetCachePath(c.in);
    EXPECT_EQ(config.GetCachePath(), c.out) << c.in;
  }
}

TEST(VProxySetConfig, KeysAndErrors) {
  vesktest::ServiceLogFile();
  ASSERT_FALSE(VProxySetConfig("proxyPort", "9100"));
  EXPECT_EQ(cacheCofig().GetProxyPort(), 9100);
  // The whole text must be a number, so the leading 88 is not taken and the port stays at 9100.
  const platform::Error bad = VProxySetConfig("proxyPort", "88x");
  EXPECT_TRUE(bad);
  EXPECT_EQ(cacheCofig().GetProxyPort(), 9100);
  // Digits alone are not enough: this number is too large for 32 bits and must be refused.
  EXPECT_TRUE(VProxySetConfig("proxyPort", "99999999999"));
  // Keys are matched with their case, so this one is unknown.
  EXPECT_EQ(VProxySetConfig("ProxyPort", "1"), verrors::UNKOWN);
  EXPECT_FALSE(VProxySetConfig("screenNO", "-3"));
  EXPECT_EQ(cacheCofig().GetScreenNO(), -3);
  EXPECT_FALSE(VProxySetConfig("userId", "u 1"));
  EXPECT_EQ(cacheCofig().GetUserId(), "u 1");
  // The call is logged with its value even though that value was refused.
  EXPECT_NE(vesktest::ServiceLogText().find("[VCS]VProxySetConfig key:proxyPort, value:88x\n"), std::string::npos);
}

TEST(VCacheCofing, JsonKeysInOrder) {
  VCacheCofing config;
  config.Init();
  config.SetTargetHost("http://t");
  auto json = config.GetJSON();
  ASSERT_FALSE(json.err);
  // ordered_json keeps the keys as they were written; plain json would sort them and make the
  // order check meaningless.
  auto parsed = nlohmann::ordered_json::parse(json.value);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "cachePath", "targetHost", "porxyPort", "watchdog",
                                            "debugMode", "ScreenNO", "userId", "enterpriseId"}));
  EXPECT_EQ(parsed["sessionId"].get<std::string>().size(), 32u);
  EXPECT_EQ(parsed["debugMode"], 1);
}

// Reports r0 to r21 are 22, one more than the queue keeps. The oldest, r0, has to go, so the list
// runs from r1 to r21 and a single removal is logged.
TEST(VReportMgr, KeepsTheLast21) {
  vesktest::ServiceLogFile();
  VReportMgr mgr;
  mgr.Init();
  for (int i = 0; i < 22; ++i) mgr.ReportDiskSlow("r" + std::to_string(i));
  const std::string all = mgr.GetAllReport();
  auto parsed = nlohmann::json::parse(all);
  ASSERT_EQ(parsed["reports"].size(), 21u);
  EXPECT_EQ(parsed["reports"][0]["reason"], "r1");
  EXPECT_EQ(parsed["reports"][20]["reason"], "r21");
  const std::string log = vesktest::ServiceLogText();
  size_t count = 0;
  for (size_t pos = 0; (pos = log.find("too much reports, remove one \n", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 1u);
}

TEST(VReportMgr, DrainFormat) {
  VReportMgr mgr;
  mgr.Init();
  // An empty queue drains to an empty text, not to a JSON object with an empty list.
  EXPECT_EQ(mgr.GetAllReport(), "");
  mgr.ReportResDown("http://t/a.mp4", 404, "404 Not Found");
  mgr.ReportDiskFull("size:5");
  const std::string all = mgr.GetAllReport();
  // rfind with position 0 can match at the start alone, so this is a prefix test that also pins
  // the spaces inside the opening.
  ASSERT_EQ(all.rfind("{ \"reports\":[ {\"eventId\":\"resdown\",\"url\":\"http://t/a.mp4\",\"statusCode\":404,", 0), 0u)
      << all;
  EXPECT_NE(all.find("},{\"eventId\":\"diskfull\",\"url\":\"\",\"statusCode\":0,\"reason\":\"size:5\","), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 3), "}]}");
  auto parsed = nlohmann::ordered_json::parse(all);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed["reports"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"eventId", "url", "statusCode", "reason", "nanoTime", "version", "userId",
                                            "enterpriseId", "sessionId"}));
  EXPECT_EQ(parsed["reports"][0]["version"], "vesk proxy 2.12.3");
  EXPECT_EQ(mgr.GetAllReport(), "");
}

// Each call divides its own bytes by 1024 and drops the rest before adding. Two calls of 1000
// bytes therefore add 0 and 0, although 2000 bytes are more than one KB, and 3000 bytes add 2.
TEST(VGlobalStat, KilobyteCountsDropEachChunksRemainder) {
  VGlobalStat stat;
  stat.IncCacheSize(1000);
  stat.IncCacheSize(1000);
  EXPECT_EQ(stat.CacheSizeKB.load(), 0);
  stat.IncCacheSize(3000);
  EXPECT_EQ(stat.CacheSizeKB.load(), 2);
  stat.IncHitSize(1024);
  stat.IncHit();
  auto parsed = nlohmann::ordered_json::parse(stat.ToJSON());
  EXPECT_EQ(parsed.begin().key(), "version");
  EXPECT_EQ(parsed["version"], "vesk proxy 2.12.3");
  EXPECT_EQ(parsed["hitSizeKB"], 1);
  EXPECT_EQ(parsed["hitCount"], 1);
  // Pins the number of fields, so adding one to ToJSON means changing this test as well.
  EXPECT_EQ(parsed.size(), 11u);
}

}  // namespace
}  // namespace vesk
