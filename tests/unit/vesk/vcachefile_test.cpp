/*
 * Checks both directions of the cache's naming: which directory entries are copies of a resource
 * and what range and state their names give, and which path a URL leads to. A partial copy is
 * named by the base name, the mark "###" and ".start.end.total.state"; the bare name is a complete
 * copy whose range follows from its size. URLs that may not be cached get an empty key. The name
 * and URL tables work on strings alone, while the listing tests use a temporary directory.
 */
#include "vesk/store/vcachefile.h"

#include <gtest/gtest.h>

#include <optional>

#include "../../support/testutil.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "test_log.h"
#include "vesk/store/vstoreenv.h"
#include "vesk/verrors/verrors.h"
#include "ybase/yutil/yutil.h"

namespace vesk {
namespace {

// One directory entry, judged as a copy of a.mp4. When `parsed` is false the other results are not
// compared, and when `bad` is true only the name, the length and the error are, so the zeros in
// those rows assert nothing.
struct NameCase {
  std::string name;
  int64_t size;
  bool parsed;  // false: not a copy of the base name
  bool bad;     // VCFILE_INFO
  int64_t start, end, total;
  int state;
};

// End positions are inclusive: a bare a.mp4 of 5000 bytes covers 0 to 4999. The file size is not
// held against the range in the name, so a 1-byte file marked ok for -5 to 7 still parses with
// state ok.
TEST(VCacheFileNames, ParseTable) {
  const NameCase cases[] = {
      {"a.mp4###.1000.4999.5000.ok", 4000, true, false, 1000, 4999, 5000, VCF_STATE_OK},
      {"a.mp4###.1000.4999.5000.down", 10, true, false, 1000, 4999, 5000, VCF_STATE_DOWNLOADING},
      {"a.mp4###.1000.4999.5000.wait", 0, true, false, 1000, 4999, 5000, VCF_STATE_WAITDOWN},
      {"a.mp4", 5000, true, false, 0, 4999, 5000, VCF_STATE_OK},
      {"a.mp4x###.0.9.10.ok", 10, false, false, 0, 0, 0, 0},   // a copy of a.mp4x
      {"a.mp45###.900.999.1000.ok", 100, false, false, 0, 0, 0, 0},  // a copy of a.mp45
      {"a.mp4###.10.20.30junk.ok", 11, true, false, 10, 20, 30, VCF_STATE_OK},    // tail not examined
      {"a.mp4###.-5.+7.30.ok", 1, true, false, -5, 7, 30, VCF_STATE_OK},          // signed numbers
      {"a.mp4###.0.1.2.ok###.3.4.5.down", 1, true, false, 3, 4, 5, VCF_STATE_DOWNLOADING},  // last mark
      {"a.mp4###.1000.4999.5000.tmp", 1, true, true, 0, 0, 0, 0},
      {"a.mp4###.1000.4999.5000", 1, true, true, 0, 0, 0, 0},
      {"a.mp4###x.ok", 1, false, false, 0, 0, 0, 0},  // no "." after the mark
      {"a.mp4###.1.2.ok", 1, true, true, 0, 0, 0, 0},
      {"a.mp4###1.2.3.ok", 1, false, false, 0, 0, 0, 0},
      {"a.mp4###. 1.2.3.ok", 1, true, true, 0, 0, 0, 0},
      {"a.mp4###.1.2.99999999999999999999.ok", 1, true, true, 0, 0, 0, 0},  // out of range
      {"a.mp4.bak", 1, false, false, 0, 0, 0, 0},
      {"b.mp4", 1, false, false, 0, 0, 0, 0},
      {"b.mp4###.0.1.2.ok", 1, false, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = parseVCFileInfo("a.mp4", platform::FileInfo{c.name, false, c.size, 0});
    ASSERT_EQ(info.has_value(), c.parsed);
    if (!info) continue;
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->fileLen, c.size);
    // A malformed copy name still yields an entry, marked by its error, whereas a file of another
    // resource yields none.
    if (c.bad) {
      EXPECT_EQ(info->err, verrors::VCFILE_INFO);
      continue;
    }
    EXPECT_FALSE(info->err);
    EXPECT_EQ(info->startPos, c.start);
    EXPECT_EQ(info->endPos, c.end);
    EXPECT_EQ(info->totalLen, c.total);
    EXPECT_EQ(info->state, c.state);
  }
}

TEST(VCacheFileNames, ListingIsByteOrderedAndSkipsForeignEntries) {
  // The log must be set up before the listing runs, because the last check searches its file for a
  // message that must be absent.
  vesktest::ServiceLogFile();
  testsupport::TempDir dir;
  const std::string copyDir = dir / "1a2b/v";
  for (const char* name : {"a.mp4###.20.199.200.ok", "a.mp4###.100.199.200.ok", "a.mp4", "a.mp4###.junk", "a.mp4.bak",
                           "b.mp4", "a.mp4###.0.9.10.down", "a.mp45###.0.9.10.ok"}) {
    testsupport::WriteFile(copyDir + "/" + name, "xyz");
  }
  // A directory is skipped even when its name is that of a valid copy.
  ASSERT_FALSE(platform::MakeDir(copyDir + "/a.mp4###.0.1.2.ok"));

  const auto infos = VGetVCFileInfos(platform::JoinPath(copyDir, "a.mp4"));
  std::vector<std::string> names;
  for (const auto& info : infos) names.push_back(info.name);
  // Names are compared as bytes, not as numbers: the copy from 100 comes before the one from 20
  // because "1" sorts before "2". Code that needs copies by start position cannot rely on this
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"a.mp4", "a.mp4###.0.9.10.down", "a.mp4###.100.199.200.ok",
                                             "a.mp4###.20.199.200.ok", "a.mp4###.junk"}));
  EXPECT_EQ(infos.back().err, verrors::VCFILE_INFO);
  // Files of other resources are no concern of this one.
  EXPECT_EQ(vesktest::ServiceLogText().find("VGetVCFileInfos:"), std::string::npos);
}

// A missing directory gives an empty list, the same answer as a resource without copies.
TEST(VCacheFileNames, UnreadableCopyDirectoryListsNothing) {
  testsupport::TempDir dir;
  EXPECT_TRUE(VGetVCFileInfos(dir / "missing/a.mp4").empty());
}

// The query and fragment are dropped and escapes decoded before the path is cleaned, so an escaped
// ".." counts as one: "/v/%2e%2e/%2E%2E/x.ts" becomes "/v/../../x.ts" and then "/x.ts". Cleaning
// stops at the root, so no key climbs out of the host's directory.
TEST(VCacheFileNames, UrlToCacheKey) {
  const std::string host = "https://media.example.com";
  const std::string prefix = VCacheKeyPrefix(host);
  const std::string h4 = ybase::yutil::Md5string(host).substr(0, 4);
  const struct {
    std::string url;
    std::string key;
  } cases[] = {
      {"/v/a.mp4", h4 + "//v/a.mp4"},
      {"/v/./a.mp4?x=1", h4 + "//v/a.mp4"},
      {"/v/x/../a.mp4", h4 + "//v/a.mp4"},
      {"/v//a.mp4#frag", h4 + "//v/a.mp4"},
      {"/v/a%20b.mp4", h4 + "//v/a b.mp4"},
      {"//v/a.mp4", h4 + "//a.mp4"},  // authority "v", path "/a.mp4"
      {"http://other:8080/v/a.mp4?k=1", h4 + "//v/a.mp4"},
      {"/../../etc/passwd.ts", h4 + "//etc/passwd.ts"},
      {"/v/%2e%2e/%2E%2E/x.ts", h4 + "//x.ts"},
      {"../../x.ts", h4 + "//x.ts"},
      {"http://h:80../../x.ts", h4 + "//x.ts"},
      {"v/a.mp4", h4 + "//v/a.mp4"},
      {"/v/a%zz.mp4", ""},
      {"/v/a%00.mp4", ""},
      {"/v/a.mp4%23%23%23.0.16.17.ok", ""},  // the name of a copy of a.mp4
      {"/v/a%23%23%23b.mp4", ""},
      {"/v/a%23%23.mp4", h4 + "//v/a##.mp4"},
      // the mark in a directory: it could stand where a copy must go
      {"/v%23%23%23/a.mp4", ""},
      {"/v/a.mp4%23%23%23.0.4999.5000.down/z.mp4", ""},
      {"/v/a\x01.mp4", ""},
      {"http://[::1/a.mp4", ""},
      {"/v/a b.mp4", ""},
      {"/v/a.mp4?x=[1]", ""},
      {"/v/a.mp4#f#g", ""},
      {"/v/a.mp4#f?g/h", h4 + "//v/a.mp4"},
      {"/v/a.mp4?q=1?/#f", h4 + "//v/a.mp4"},
      {"/v/!$&'()*+,;=:@-._~.mp4", h4 + "//v/!$&'()*+,;=:@-._~.mp4"},
      {"/v/\xc3\xa9.mp4", ""},
  };
  VStoreEnv env;
  env.cacheRoot = VCacheRoot(platform::NativePath("/cache"));
  env.keyPrefix = prefix;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(VUrl2Pathfile(prefix, c.url), platform::NativePath(c.key));
    // A refused URL must give an empty path, not the cache root with nothing behind it.
    EXPECT_EQ(env.CachePathOf(c.url), c.key.empty() ? "" : platform::JoinPath(env.cacheRoot, platform::NativePath(c.key)));
  }
  // The bare root path is not refused; it names the host's own directory.
  EXPECT_EQ(env.CachePathOf("/"), platform::NativePath("/cache/" + h4));
  EXPECT_EQ(platform::JoinPath(platform::NativePath("/cache/"), VUrl2Pathfile(prefix, "/v/7/a.mp4?k=1")),
            platform::NativePath("/cache/" + h4 + "/v/7/a.mp4"));
}

// Beyond the bound the URL has no key; the bound applies to the cleaned path.
TEST(VCacheFileNames, KeysAreBounded) {
  const std::string prefix = VCacheKeyPrefix("https://media.example.com");
  const auto repeat = [](const std::string& part, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  // The rows sit on both sides of each bound. "/v/" takes 3 bytes, so kMaxKeyPathBytes - 3 letters
  // fill the path exactly and one more is too many. Elements are counted after decoding: "/e", 63
  // times "%2Fe" and "/a.ts" look like two elements but make 65.
  const struct {
    const char* what;
    std::string path;
    bool keyed;
  } cases[] = {
      {"1024 bytes", "/v/" + std::string(kMaxKeyPathBytes - 3, 'a'), true},
      {"1025 bytes", "/v/" + std::string(kMaxKeyPathBytes - 2, 'a'), false},
      {"64 elements", repeat("/e", kMaxKeyPathElements - 1) + "/a.ts", true},
      {"65 elements", repeat("/e", kMaxKeyPathElements) + "/a.ts", false},
      {"65 elements, escaped separators", "/e" + repeat("%2Fe", kMaxKeyPathElements - 1) + "/a.ts", false},
      {"27,000 elements", repeat("/a", 27000) + "/z.mp4", false},
      {"long, cleaned to a short path", repeat("/x/..", 10000) + "//v/./a.ts", true},
      {"64 elements after cleaning", repeat("/e", kMaxKeyPathElements - 1) + "/x/../a.ts", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = VUrl2Pathfile(prefix, c.path);
    EXPECT_EQ(!key.empty(), c.keyed);
    if (c.keyed) {
      // Besides the cleaned path, a key holds at most the prefix and one separator.
      EXPECT_LE(key.size(), prefix.size() + 1 + kMaxKeyPathBytes);
    }
  }
}

}  // namespace
}  // namespace vesk
