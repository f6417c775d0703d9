/*
 * Checks small helpers for HTTP headers, ranges, URLs, hashing and disk space by comparing
 * returned or filled-in values with expected ones; the tests share no state. Larger input sets are
 * tables whose failures print the input. Failure is reported in different ways: an err field
 * beside the values for ranges and disk usage, -1 for a content total or free space, and an empty
 * or default string for file types.
 */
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
  // Without a secret header the result must match the ordinary dump exactly.
  EXPECT_EQ(MaskedHeaderText(plain), plain.String());

  platform::Headers secret = plain;
  secret.Add("Cookie", "sid=s3cr3t");
  secret.Add("Authorization", "Bearer t0ken");
  secret.Add("Set-Cookie", "a=1");
  // Each value is masked separately, so the dump still shows that there were two.
  secret.Add("Set-Cookie", "b=2");
  secret.Add("token", "tk1");
  secret.Add("vesk-self", "m4rk");
  // Names are matched whole: this one merely begins like a secret name and stays readable.
  secret.Add("Cookies", "shown");
  const std::string shown = MaskedHeaderText(secret);
  for (const char* value : {"s3cr3t", "t0ken", "a=1", "b=2", "tk1", "m4rk"}) {
    EXPECT_EQ(shown.find(value), std::string::npos) << value;
  }
  EXPECT_NE(shown.find("Token:[***]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Cookies:[shown]"), std::string::npos) << shown;
  // The Set-Cookie entry cannot satisfy this by accident, as its first *** is followed by a space,
  // not a bracket.
  EXPECT_NE(shown.find("Cookie:[***]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Set-Cookie:[*** ***]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Accept:[*/*]"), std::string::npos) << shown;
}

TEST(ParseHttpRange, Table) {
  enum Err { kNone, kInvalid, kNumber };
  // -1 marks a side that was not given. With no start, end holds the suffix length: "bytes=-500"
  // gives -1 and 500. An overflowing suffix is held at INT64_MAX, while an overflowing end after a
  // start drops the whole range to -1, -1. Order is not checked, so "bytes=9-3" returns 9 and 3.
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
    // For a number error with 0 in the table, as in "bytes=5-x", the end is left unchecked.
    if (c.err != kNumber || c.end != 0) {
      EXPECT_EQ(r.end, c.end) << c.in;
    }
    switch (c.err) {
      case kNone: EXPECT_FALSE(r.err) << c.in; break;
      case kInvalid: EXPECT_EQ(r.err, yerror::INVALID_HTTP_RANGE) << c.in; break;
      case kNumber:
        EXPECT_TRUE(r.err) << c.in;
        // A bad number must stay distinguishable from a malformed range.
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
  // The extension is that of the last path element only.
  const struct {
    // The query is removed before the dot is sought, or "?x=a.b" would yield "b"; the extension is
    // then returned in lower case.
    const char* url;
    const char* type;
  } cases[] = {{"/v/Movie.MP4?x=a.b", "mp4"}, {"/v/file", ""},        {"/a.b/c", ""},
               {"/api/v1.0/user/profile", ""}, {"/v1.0/a.ts", "ts"}, {"/v/a.", ""},
               {"a.ts", "ts"},                 {"/v.d/x.y/", ""}};
  for (const auto& c : cases) EXPECT_EQ(GuessUrlFileType(c.url), c.type) << c.url;
  EXPECT_EQ(GetHttpBaseName("/v/a.ts?x=1"), "a.ts");
  EXPECT_EQ(GetHttpBaseName("a.ts"), "a.ts");
}

TEST(GuessHttpConentType, MediaTypesThenSystemTable) {
  // Case and query do not affect the lookup, and a missing or unknown extension falls back to
  // application/octem.
  const struct {
    const char* url;
    const char* type;
  } cases[] = {
      // The service's media types, whatever the system's table says.
      {"/x/y.ts", "video/mp2t"},
      {"/x/Y.TS?a=b.c", "video/mp2t"},
      {"/x/y.m3u8", "application/vnd.apple.mpegurl"},
      {"/x/y.mp4", "video/mp4"},
      {"/x/y.m4s", "video/iso.segment"},
      {"/x/y.aac", "audio/aac"},
      {"/x/y.m4a", "audio/mp4"},
      {"/x/y.mp3", "audio/mpeg"},
      {"/x/y.webm", "video/webm"},
      {"/x/y.vtt", "text/vtt"},
      {"/x/info.json", "application/json"},
      {"/x/y", "application/octem"},
      {"/x/y.unknownext", "application/octem"},
      // A dotted directory gives no extension.
      {"/x.ts/y", "application/octem"},
  };
  for (const auto& c : cases) EXPECT_EQ(GuessHttpConentType(c.url), c.type) << c.url;
}

TEST(Md5string, LowerHex) {
  // Empty input is hashed like any other and gives a full 32-digit digest.
  EXPECT_EQ(Md5string(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5string("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CopyHttpHeader, FirstNonEmptyValueOnly) {
  platform::Headers src, dst;
  src.Add("set-cookie", "a=1");
  src.Add("set-cookie", "b=2");
  src.Add("x-empty", "");
  // The copy must replace this value, not add to it, and finds the source header despite the
  // different case.
  dst.Add("Set-Cookie", "old");
  CopyHttpHeader(dst, src, "Set-Cookie");
  // An empty source value creates no header; a missing or empty name likewise changes nothing.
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
  // Used is everything that is not free, so the two always add up to All.
  EXPECT_EQ(ok.status.Used, ok.status.All - ok.status.Free);
  auto bad = GetDiskUsage("/no/such/dir/anywhere");
  EXPECT_EQ(bad.err, yerror::UNKNOWN_ERROR);
  EXPECT_EQ(bad.status.All, 0u);
  // -1 keeps a failed query apart from a full disk, which would give 0.
  EXPECT_EQ(GetDiskFree("/no/such/dir/anywhere"), -1);
}

}  // namespace
}  // namespace ybase::yutil
