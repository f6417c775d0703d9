/*
 * Checks how a byte range, given as a pair of numbers, becomes a window in a resource and a Range
 * header value. In a pair, -1 marks a missing number: s,-1 runs from s to the end, -1,n names the
 * last n bytes, and -1,-1 is the whole resource. The end in a pair is the last byte itself, while
 * the end of a window is one past it.
 */
#include "ybase/yutil/byterange.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "ybase/yutil/yutil.h"

namespace ybase::yutil {
namespace {

constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

// A given end is ignored, so 200,299 runs on to byte 999. The suffix of INT64_MIN would start at
// 1000 - INT64_MIN, which does not fit in 64 bits, so the start is held at INT64_MAX.
TEST(ByteRange, ResolveToEndRunsEveryFormToTheEnd) {
  const struct {
    int64_t s, e, want_s, want_e;
  } cases[] = {{-1, -1, 0, 999},     {-1, 300, 700, 999},        {200, -1, 200, 999},
               {200, 299, 200, 999}, {-1, INT64_MIN, INT64_MAX, 999}};
  for (const auto& c : cases) {
    const ByteWindow w = ByteRange::FromPair(c.s, c.e).ResolveToEnd(1000);
    EXPECT_EQ(w.start, c.want_s);
    EXPECT_EQ(w.end - 1, c.want_e);
  }
}

// The window each form names, the edges included: a suffix longer than the
// resource, a negative one, a last byte beyond the resource, numbers at the
// 64-bit limits.
TEST(ByteRange, ResolveTable) {
  // Resolve does not cut the window to the resource: 4000,9999 of 5000 ends at 10000, and a suffix
  // of 6000 starts at 5000 - 6000 = -1000. A total of -1 goes through the same arithmetic, -1 -
  // 500 = -501. Results beyond the 64-bit limits stop there, so 0,kMax ends at kMax and not at
  // kMax + 1.
  const struct {
    int64_t s, e, total;
    int64_t start, end, len, first;
  } cases[] = {
      {-1, -1, 5000, 0, 5000, 5000, 0},
      {0, -1, 5000, 0, 5000, 5000, 0},
      {2000, -1, 5000, 2000, 5000, 3000, 2000},
      {2000, 2999, 5000, 2000, 3000, 1000, 2000},
      {4000, 9999, 5000, 4000, 10000, 6000, 4000},
      {-1, 500, 5000, 4500, 5000, 500, 4500},
      {-1, 0, 5000, 5000, 5000, 0, 5000},
      {-1, 6000, 5000, -1000, 5000, 6000, 0},
      {-1, -5, 5000, 5005, 5000, 0, 5005},
      {6000, -1, 5000, 6000, 5000, 0, 6000},
      {-1, 500, -1, -501, -1, 500, 0},
      {0, kMax, 5000, 0, kMax, kMax, 0},
      {-1, kMax, 5000, 5000 - kMax, 5000, kMax, 0},
      {-1, kMin, 5000, kMax, 5000, 0, kMax},
      {-1, kMax, -1, kMin, -1, kMax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.s << "," << c.e << "/" << c.total);
    const ByteRange range = ByteRange::FromPair(c.s, c.e);
    const ByteWindow w = range.Resolve(c.total);
    EXPECT_EQ(w.start, c.start);
    EXPECT_EQ(w.end, c.end);
    // A window whose end lies before its start has length 0, never a negative one, as with 6000 to
    // 5000.
    EXPECT_EQ(w.Len(), c.len);
    // FirstByte raises a negative start to 0 but leaves one beyond the end alone, such as 6000 of
    // 5000.
    EXPECT_EQ(range.FirstByte(c.total), c.first);
  }
}

TEST(ByteRange, Forms) {
  EXPECT_TRUE(ByteRange().IsWhole());
  EXPECT_TRUE(ByteRange().AsksEverything());
  EXPECT_TRUE(ByteRange::FromPair(0, -1).AsksEverything());
  EXPECT_FALSE(ByteRange::FromPair(0, 99).AsksEverything());
  // A suffix may be shorter than the resource, whose size is unknown here, so it cannot count as
  // asking for everything.
  EXPECT_FALSE(ByteRange::FromPair(-1, 5000).AsksEverything());
  EXPECT_TRUE(ByteRange::FromPair(-1, 0).IsSuffix());
  EXPECT_EQ(ByteRange::FromPair(-1, 300).SuffixLen(), 300);
  // Also 0 for a range that is no suffix, so only IsSuffix tells this from the suffix -1,0.
  EXPECT_EQ(ByteRange::FromPair(200, 300).SuffixLen(), 0);
  EXPECT_TRUE(ByteRange::FromPair(9, 3).RunsBackwards());
  EXPECT_FALSE(ByteRange::FromPair(3, 3).RunsBackwards());
  EXPECT_FALSE(ByteRange::FromPair(-1, 3).RunsBackwards());
}

TEST(ByteRange, HeaderValue) {
  EXPECT_EQ(ByteRange::FromPair(-1, -1).HeaderValue(), "");
  // Asks for everything, yet still sends a header; only -1,-1 sends none.
  EXPECT_EQ(ByteRange::FromPair(0, -1).HeaderValue(), "bytes=0-");
  EXPECT_EQ(ByteRange::FromPair(-1, 300).HeaderValue(), "bytes=-300");
  EXPECT_EQ(ByteRange::FromPair(200, 999).HeaderValue(), "bytes=200-999");
  // What a parsed header becomes reads back as the same range.
  for (const char* value : {"bytes=0-", "bytes=-300", "bytes=200-999", "bytes=-99999999999999999999"}) {
    // The last value has more digits than 64 bits can hold. The loop fixes no number for it, only
    // that what the parser makes of it survives a second trip.
    const HttpRange parsed = ParseHttpRange(value);
    const HttpRange again = ParseHttpRange(parsed.Range().HeaderValue());
    EXPECT_EQ(again.start, parsed.start) << value;
    EXPECT_EQ(again.end, parsed.end) << value;
  }
}

}  // namespace
}  // namespace ybase::yutil
