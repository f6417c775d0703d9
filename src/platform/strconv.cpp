/*
 * Parses decimal text into an unsigned magnitude, bounded by the width and sign asked for, and
 * applies the sign last.
 */
#include "platform/strconv.h"

#include <fmt/format.h>

#include <limits>

namespace platform {

Result<int64_t> ParseInt(std::string_view text, int bits) {
  auto fail = [&](const char* why) {
    return Error::New(fmt::format("strconv.ParseInt: parsing \"{}\": {}", text, why));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, fail("invalid syntax")};
  const uint64_t max_pos = (bits >= 64) ? uint64_t(std::numeric_limits<int64_t>::max()) : (uint64_t(1) << (bits - 1)) - 1;
  // The negative side reaches one further: 8 bits give 127 and 128.
  const uint64_t limit = negative ? max_pos + 1 : max_pos;
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return {0, fail("invalid syntax")};
    const uint64_t d = uint64_t(c - '0');
    // Tested before multiplying. With limit 127 and value 12, digit 7 passes (12 > 12 fails) and
    // digit 8 overflows (12 > 11). The loop goes on, so a later bad character is still a syntax
    // error.
    if (!overflow && value > (limit - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) {
    const int64_t nearest = negative ? int64_t(0 - limit) : int64_t(limit);
    return {nearest, fail("value out of range")};
  }
  return {negative ? int64_t(0 - value) : int64_t(value), {}};
}

}  // namespace platform
