/*
 * Pins down that an Error compares by identity: a copy equals its source, two errors made from the
 * same text differ, and a default one is false. A kind given to New is found by Is, in that
 * direction, without changing the text.
 */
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

TEST(Error, KindsAreKeptBesideTheText) {
  const Error kind = Error::New("timed out");
  const Error made = Error::New("after 30 s", kind);
  const Error other = Error::New("after 30 s");
  EXPECT_EQ(made.Text(), "after 30 s");
  EXPECT_TRUE(made.Is(kind));
  EXPECT_TRUE(kind.Is(kind));
  EXPECT_FALSE(made == kind);
  EXPECT_FALSE(other.Is(kind));
  EXPECT_FALSE(kind.Is(made));
  EXPECT_FALSE(other.Is(Error()));
  EXPECT_FALSE(Error().Is(kind));
}

}  // namespace
}  // namespace platform
