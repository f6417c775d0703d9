#include "platform/error.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Error, IdentityNotText) {
  const Error a = Error::New("same");
  const Error b = Error::New("same");
  const Error a2 = a;
  EXPECT_TRUE(a);
  EXPECT_FALSE(Error());
  EXPECT_EQ(a, a2);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(ErrEOF().Text(), "EOF");
  EXPECT_EQ(ErrEOF(), ErrEOF());
}

}  // namespace
}  // namespace platform
