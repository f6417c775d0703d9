// A request's byte range, and the same range resolved against a resource's
// length as a half-open window of resource offsets.
#pragma once

#include <cstdint>
#include <string>

namespace ybase::yutil {

// Bytes [start, end) of a resource.
struct ByteWindow {
  int64_t start = 0;
  int64_t end = 0;
  // The bytes in the window; 0 when it runs backwards.
  int64_t Len() const;
  // Whether every byte of the window lies in bytes first..last (inclusive).
  bool Within(int64_t first, int64_t last) const { return first <= start && (end <= last || end - 1 <= last); }
};

// The forms a Range header names: the whole resource (no range), bytes from
// a first one ("first-"), from a first to a last one ("first-last"), or the
// last n bytes ("-n"). A header may carry any 64-bit number: every
// computation here saturates at the 64-bit limits instead of overflowing.
class ByteRange {
 public:
  // The whole resource.
  ByteRange() = default;
  // From the pair a parsed header gives: (-1, -1) the whole resource,
  // (first, -1), (-1, n) the last n bytes, (first, last).
  static ByteRange FromPair(int64_t start, int64_t end);

  bool IsWhole() const { return start_ == -1 && end_ == -1; }
  bool IsSuffix() const { return start_ == -1 && end_ != -1; }
  // The suffix length n of "-n"; 0 for the other forms.
  int64_t SuffixLen() const { return IsSuffix() ? end_ : 0; }
  // Whether it asks for every byte: the whole resource or "0-".
  bool AsksEverything() const { return end_ == -1 && (start_ == -1 || start_ == 0); }
  // A last byte before the first ("9-3") selects nothing.
  bool RunsBackwards() const { return start_ >= 0 && end_ >= 0 && end_ < start_; }

  // The bytes it names in a resource of `total` bytes, not cut to the
  // resource: a suffix longer than the resource starts before offset 0, a
  // negative one after the resource's end, and a last byte may lie beyond
  // the resource.
  ByteWindow Resolve(int64_t total) const;
  // From the first byte it names to the resource's end.
  ByteWindow ResolveToEnd(int64_t total) const { return {Resolve(total).start, total}; }
  // The first byte it names, never before offset 0. A suffix of an unknown
  // total (negative) starts at 0.
  int64_t FirstByte(int64_t total) const;

  // The Range header value that asks for it; "" for the whole resource.
  std::string HeaderValue() const;

  // The pair form, as FromPair takes it (for logs and cache file names).
  int64_t PairStart() const { return start_; }
  int64_t PairEnd() const { return end_; }

 private:
  int64_t start_ = -1;
  int64_t end_ = -1;
};

}  // namespace ybase::yutil
