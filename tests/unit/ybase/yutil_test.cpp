#include "ybase/yutil/yutil.h"

#include <gtest/gtest.h>

#include "ybase/yerror/yerror.h"

namespace ybase::yutil {
namespace {

// Header dumps for the log never show a secret's value.
TEST(MaskedHeaderText, HidesSecretValuesOnly) {
  platform::Headers plain;
  plain.Add("Accept", "*/*");
  plain.Add("Range", "bytes=0-");
  EXPECT_EQ(MaskedHeaderText(plain), plain.String());

  platform::Headers secret = plain;
  secret.Add("Cookie", "sid=s3cr3t");
  secret.Add("Authorization", "Bearer t0ken");
  secret.Add("Set-Cookie", "a=1");
  secret.Add("Set-Cookie", "b=2");
  secret.Add("token", "tk1");
  secret.Add("vesk-self", "m4rk");
  secret.Add("Cookies", "shown");
  const std::string shown = MaskedHeaderText(secret);
  for (const char* value : {"s3cr3t", "t0ken", "a=1", "b=2", "tk1", "m4rk"}) {
    EXPECT_EQ(shown.find(value), std::string::npos) << value;
  }
  EXPECT_NE(shown.find("Token:[***]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Cookies:[shown]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Cookie:[***]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Set-Cookie:[*** ***]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Accept:[*/*]"), std::string::npos) << shown;
}

TEST(ParseHttpRange, Table) {
  enum Err { kNone, kInvalid, kNumber };
  const struct {
    const char* in;
    int64_t start;
    int64_t end;
    Err err;
  } cases[] = {
      {"", -1, -1, kNone},
      {" bytes=0-\r\n", 0, -1, kNone},
      {"bytes=500-999", 500, 999, kNone},
      {"bytes=-500", -1, 500, kNone},
      {"bytes=-", -1, 0, kNone},
      {"bytes=-x", -1, 0, kNone},
      {"bytes=--5", -1, -5, kNone},
      {"bytes=-99999999999999999999", -1, INT64_MAX, kNone},
      {"bytes=5-", 5, -1, kNone},
      {"bytes=5-,", 5, -1, kNone},
      {"bytes=9-3", 9, 3, kNone},
      {"bytes=abc-", -1, -1, kNumber},
      {"bytes=5-x", 5, 0, kNumber},
      {"bytes=0-99,200-299", -1, -1, kNone},  // several ranges: the whole resource
      {"bytes=-5,0-1", -1, -1, kNone},
      {"bytes=0-99999999999999999999", -1, -1, kNone},  // an end beyond any resource
      {"bytes=0-9223372036854775807", 0, INT64_MAX, kNone},
      {"Bytes=0-", -1, -1, kInvalid},
      {"bytes=5", -1, -1, kInvalid},
      {"items=0-5", -1, -1, kInvalid},
      {"bytes", -1, -1, kInvalid},
  };
  for (const auto& c : cases) {
    const HttpRange r = ParseHttpRange(c.in);
    EXPECT_EQ(r.start, c.start) << c.in;
    if (c.err != kNumber || c.end != 0) {
      EXPECT_EQ(r.end, c.end) << c.in;
    }
    switch (c.err) {
      case kNone: EXPECT_FALSE(r.err) << c.in; break;
      case kInvalid: EXPECT_EQ(r.err, yerror::INVALID_HTTP_RANGE) << c.in; break;
      case kNumber:
        EXPECT_TRUE(r.err) << c.in;
        EXPECT_FALSE(r.err == yerror::INVALID_HTTP_RANGE) << c.in;
        break;
    }
  }
}

TEST(PaserHttpContentRange, Table) {
  const struct {
    const char* in;
    int64_t total;
  } cases[] = {{"bytes 0-99/1000", 1000}, {"bytes 0-99/*", -1},  {"bytes */1000", 1000},
               {"0-99/1000", -1},         {"bytes 0-99/abc", -1}, {" bytes 0-99/1000\r\n", 1000},
               {"bytes 0-99", -1},        {"", -1}};
  for (const auto& c : cases) EXPECT_EQ(PaserHttpContentRange(c.in), c.total) << c.in;
}

TEST(UrlNames, TypeAndBaseName) {
  EXPECT_EQ(GuessUrlFileType("/v/Movie.MP4?x=a.b"), "mp4");
  EXPECT_EQ(GuessUrlFileType("/v/file"), "");
  EXPECT_EQ(GuessUrlFileType("/a.b/c"), "b/c");
  EXPECT_EQ(GetHttpBaseName("/v/a.ts?x=1"), "a.ts");
  EXPECT_EQ(GetHttpBaseName("a.ts"), "a.ts");
}

TEST(GuessHttpConentType, SystemTableThenFallback) {
  EXPECT_EQ(GuessHttpConentType("/x/y"), "application/octem");
  EXPECT_EQ(GuessHttpConentType("/x/y.unknownext"), "application/octem");
  EXPECT_EQ(GuessHttpConentType("/x/y.mp4"), "video/mp4");
  const std::string ts = GuessHttpConentType("/x/y.ts");
  EXPECT_FALSE(ts.empty());
  EXPECT_NE(ts, "application/octem");
}

TEST(Md5string, LowerHex) {
  EXPECT_EQ(Md5string(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5string("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CopyHttpHeader, FirstNonEmptyValueOnly) {
  platform::Headers src, dst;
  src.Add("set-cookie", "a=1");
  src.Add("set-cookie", "b=2");
  src.Add("x-empty", "");
  dst.Add("Set-Cookie", "old");
  CopyHttpHeader(dst, src, "Set-Cookie");
  CopyHttpHeader(dst, src, "X-Empty");
  CopyHttpHeader(dst, src, "Missing");
  CopyHttpHeader(dst, src, "");
  EXPECT_EQ(dst.Values("Set-Cookie"), std::vector<std::string>{"a=1"});
  EXPECT_FALSE(dst.Has("X-Empty"));
  EXPECT_FALSE(dst.Has("Missing"));
}

TEST(GetDiskUsage, VolumeAndFailure) {
  auto ok = GetDiskUsage("/");
  EXPECT_FALSE(ok.err);
  EXPECT_GT(ok.status.All, 0u);
  EXPECT_EQ(ok.status.Used, ok.status.All - ok.status.Free);
  auto bad = GetDiskUsage("/no/such/dir/anywhere");
  EXPECT_EQ(bad.err, yerror::UNKNOWN_ERROR);
  EXPECT_EQ(bad.status.All, 0u);
  EXPECT_EQ(GetDiskFree("/no/such/dir/anywhere"), -1);
}

}  // namespace
}  // namespace ybase::yutil
