/*
 * Turns a start/end pair into a half-open window of offsets, and back into header text. Since -1
 * marks an absent bound, the whole and suffix forms are told apart before either field is used as
 * an offset. Sums and differences clamp at the 64-bit limits.
 */
#include "ybase/yutil/byterange.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace ybase::yutil {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b < 0 ? kMin : kMax;
  return out;
}

}  // namespace

int64_t ByteWindow::Len() const { return end > start ? saturatingSub(end, start) : 0; }

ByteRange ByteRange::FromPair(int64_t start, int64_t end) {
  ByteRange range;
  range.start_ = start;
  range.end_ = end;
  return range;
}

ByteWindow ByteRange::Resolve(int64_t total) const {
  if (IsWhole()) return {0, total};
  // With a total of 1000, "-100" gives [900, 1000), while "-5000" gives a start of -4000, which
  // FirstByte raises to 0.
  if (IsSuffix()) return {saturatingSub(total, end_), total};
  if (end_ == -1) return {start_, total};
  return {start_, saturatingAdd(end_, 1)};
}

int64_t ByteRange::FirstByte(int64_t total) const { return std::max<int64_t>(0, Resolve(total).start); }

std::string ByteRange::HeaderValue() const {
  if (IsWhole()) return "";
  if (IsSuffix()) return fmt::format("bytes=-{}", end_);
  if (end_ == -1) return fmt::format("bytes={}-", start_);
  return fmt::format("bytes={}-{}", start_, end_);
}

}  // namespace ybase::yutil
