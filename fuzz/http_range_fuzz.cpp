// Range header values, and their resolution against a total length.
// Input: the total length in decimal, a line feed, the header value.
#include <charconv>
#include <cstdint>

#include "fuzz_support.h"
#include "ybase/yutil/yutil.h"

using ybase::yutil::BuildReqHeaderRange;
using ybase::yutil::FixHttpRange;
using ybase::yutil::ParseHttpRange;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = fuzz::Fields(data, size, 2);
  int64_t total = 0;
  const auto& totalText = fields[0];
  if (std::from_chars(totalText.data(), totalText.data() + totalText.size(), total).ec != std::errc() || total < 0) {
    total = 1000;
  }
  const std::string& value = fields[1];

  const auto range = ParseHttpRange(value);
  if (range.err) return 0;
  if (range.start != -1 || range.end != -1) FUZZ_CHECK(value.find("bytes=") != std::string::npos);
  // What the upstream request would carry reads back as the same range.
  const auto again = ParseHttpRange(BuildReqHeaderRange(range.start, range.end));
  FUZZ_CHECK(!again.err && again.start == range.start && again.end == range.end);

  // The cached path answers a range that runs backwards with 416; every
  // other one may be resolved against the resource's length.
  if (range.start >= 0 && range.end >= 0 && range.end < range.start) return 0;
  int64_t start = range.start;
  int64_t end = range.end;
  FixHttpRange(start, end, total);
  FUZZ_CHECK(end == total - 1);
  if (range.start >= 0) FUZZ_CHECK(start == range.start);
  if (range.start == -1 && range.end == -1) FUZZ_CHECK(start == 0);
  // A suffix the resource can hold selects exactly that many bytes; a longer
  // one starts before the resource, a negative one after it.
  if (range.start == -1 && range.end >= 0) FUZZ_CHECK(range.end <= total ? end - start + 1 == range.end : start < 0);
  if (range.start == -1 && range.end < -1) FUZZ_CHECK(start > end);
  return 0;
}
