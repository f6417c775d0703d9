/*
 * Checks integer parsing at a given bit width. Malformed text gives 0 with an error, while a
 * number out of range gives the nearest limit with an error.
 */
#include "platform/strconv.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform {
namespace {

TEST(ParseInt, Table) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const struct {
    const char* in;
    int bits;
    int64_t value;
    bool ok;
  } cases[] = {
      {"0", 64, 0, true},
      {"+12", 64, 12, true},
      {"-12", 64, -12, true},
      {"9223372036854775807", 64, max, true},
      {"-9223372036854775808", 64, min, true},
      {"9223372036854775808", 64, max, false},
      {"-9223372036854775809", 64, min, false},
      {"2147483648", 32, 2147483647, false},
      {"-2147483648", 32, -2147483648LL, true},
      {"", 64, 0, false},
      {"-", 64, 0, false},
      {"88x", 64, 0, false},
      {" 1", 64, 0, false},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.bits);
    // The value is compared on failures too: "2147483648" at 32 bits must give 2147483647 along
    // with its error, and "88x" must give 0, not the 88 before the bad character.
    EXPECT_EQ(r.value, c.value) << c.in;
    EXPECT_EQ(!r.err, c.ok) << c.in;
  }
}

TEST(ParseInt, ErrorText) {
  EXPECT_EQ(ParseInt("88x").err.Text(), "strconv.ParseInt: parsing \"88x\": invalid syntax");
}

}  // namespace
}  // namespace platform
