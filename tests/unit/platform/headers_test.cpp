#include "platform/headers.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Fields are grouped by canonical name in name order, whatever order they
// came in; a name's values keep theirs.
TEST(Headers, GroupsValuesByCanonicalName) {
  Headers h;
  EXPECT_EQ(h.String(), "map[]");
  h.Add("x-b", "2");
  h.Add("accept", "*/*");
  h.Add("X-B", "3");
  h.Add("SET-COOKIE", "a=1");
  EXPECT_EQ(h.String(), "map[Accept:[*/*] Set-Cookie:[a=1] X-B:[2 3]]");
  EXPECT_EQ(h.Get("x-b"), "2");
  EXPECT_EQ(h.Values("X-b"), (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(h.Has("set-cookie"));
  EXPECT_FALSE(h.Has("Cookie"));
  EXPECT_EQ(h.Get("Cookie"), "");
  EXPECT_TRUE(h.Values("Cookie").empty());
}

// A name with a space or a control character has no canonical form: it is
// kept as it came and found only by itself, while a name of the same length
// that differs in another character is not taken for it.
TEST(Headers, NamesWithoutCanonicalFormMatchOnlyThemselves) {
  Headers h;
  h.Add("x bad", "1");
  h.Add("x-bad", "2");
  h.Add("x\tb", "3");
  EXPECT_EQ(h.String(), "map[X-Bad:[2] x\tb:[3] x bad:[1]]");
  EXPECT_EQ(h.Get("x bad"), "1");
  EXPECT_EQ(h.Get("X BAD"), "");
  EXPECT_EQ(h.Get("X-BAD"), "2");
  EXPECT_EQ(h.Get("x_bad"), "");
  EXPECT_EQ(h.Get("x\tB"), "");
  h.Set("x bad", "4");
  h.Del("X\tb");
  EXPECT_EQ(h.String(), "map[X-Bad:[2] x\tb:[3] x bad:[4]]");
  h.Del("x\tb");
  EXPECT_EQ(h.String(), "map[X-Bad:[2] x bad:[4]]");
}

// More fields than a typical message holds are grouped the same way.
TEST(Headers, GroupsAHeadOfManyFields) {
  Headers h;
  for (int i = 39; i >= 0; --i) h.Add("x-" + std::to_string(10 + i), "a");
  h.Add("X-15", "b");
  std::string want = "map[";
  for (int i = 0; i < 40; ++i) want += (i ? "] X-" : "X-") + std::to_string(10 + i) + (i == 5 ? ":[a b" : ":[a");
  EXPECT_EQ(h.String(), want + "]]");
}

TEST(Headers, SetDelAndSetAllReplaceWholeNames) {
  Headers h;
  h.Add("Vary", "Origin");
  h.Add("Vary", "Range");
  h.Add("Accept", "*/*");
  h.Add("Zeta", "z");

  h.Set("vary", "Accept");
  EXPECT_EQ(h.String(), "map[Accept:[*/*] Vary:[Accept] Zeta:[z]]");

  Headers other;
  other.Add("Zeta", "1");
  other.Add("Zeta", "2");
  other.Add("Age", "0");
  h.SetAll(other);
  EXPECT_EQ(h.String(), "map[Accept:[*/*] Age:[0] Vary:[Accept] Zeta:[1 2]]");
  h.SetAll(h);
  EXPECT_EQ(h.String(), "map[Accept:[*/*] Age:[0] Vary:[Accept] Zeta:[1 2]]");

  h.Del("zeta");
  h.Del("Missing");
  EXPECT_EQ(h.String(), "map[Accept:[*/*] Age:[0] Vary:[Accept]]");
  h.Clear();
  EXPECT_TRUE(h.Empty());
}

}  // namespace
}  // namespace platform
