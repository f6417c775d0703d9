// Range header values, and their resolution against a total length.
// Input: the total length in decimal, a line feed, the header value.
#include <charconv>
#include <cstdint>

#include "fuzz_support.h"
#include "ybase/yutil/byterange.h"
#include "ybase/yutil/yutil.h"

using ybase::yutil::ByteRange;
using ybase::yutil::ByteWindow;
using ybase::yutil::ParseHttpRange;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = fuzz::Fields(data, size, 2);
  int64_t total = 0;
  const auto& totalText = fields[0];
  if (std::from_chars(totalText.data(), totalText.data() + totalText.size(), total).ec != std::errc() || total < 0) {
    total = 1000;
  }
  const std::string& value = fields[1];

  const auto parsed = ParseHttpRange(value);
  if (parsed.err) return 0;
  const ByteRange range = parsed.Range();
  if (!range.IsWhole()) FUZZ_CHECK(value.find("bytes=") != std::string::npos);
  // What the upstream request would carry reads back as the same range.
  const auto again = ParseHttpRange(range.HeaderValue());
  FUZZ_CHECK(!again.err && again.start == parsed.start && again.end == parsed.end);

  // The cached path answers a range that runs backwards with 416; every
  // other one may be resolved against the resource's length.
  if (range.RunsBackwards()) return 0;
  const ByteWindow toEnd = range.ResolveToEnd(total);
  FUZZ_CHECK(toEnd.end == total);
  if (parsed.start >= 0) FUZZ_CHECK(toEnd.start == parsed.start);
  if (range.IsWhole()) FUZZ_CHECK(toEnd.start == 0);
  // A suffix the resource can hold selects exactly that many bytes; a longer
  // one starts before the resource, a negative one after it.
  const int64_t n = range.SuffixLen();
  if (range.IsSuffix() && n >= 0) FUZZ_CHECK(n <= total ? toEnd.Len() == n : toEnd.start < 0);
  if (range.IsSuffix() && n < 0) FUZZ_CHECK(toEnd.start > total - 1);

  // The window names the bytes asked, saturated at the 64-bit limits, never
  // more than the range asks; the first byte is never before the resource.
  const ByteWindow window = range.Resolve(total);
  FUZZ_CHECK(window.Len() >= 0);
  FUZZ_CHECK(window.start == toEnd.start);
  FUZZ_CHECK(range.FirstByte(total) == (window.start < 0 ? 0 : window.start));
  if (range.IsSuffix() || parsed.end == -1) {
    FUZZ_CHECK(window.end == total);
  } else {
    // "first-last" with a negative last byte names a window that runs backwards: it holds nothing.
    FUZZ_CHECK(window.end == (parsed.end == INT64_MAX ? INT64_MAX : parsed.end + 1));
    const int64_t asked = parsed.end < parsed.start ? 0
                          : parsed.end == INT64_MAX ? INT64_MAX - parsed.start
                                                    : parsed.end - parsed.start + 1;
    FUZZ_CHECK(window.Len() == asked);
  }
  if (range.AsksEverything()) FUZZ_CHECK(window.start == 0 && window.end == total);
  // A window inside the resource lies within its bytes 0..total-1.
  if (window.start >= 0 && window.end <= total) FUZZ_CHECK(window.Within(0, total - 1));
  return 0;
}
