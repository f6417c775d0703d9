/*
 * Checks the lexical path functions: cleaning with a given separator, joining and splitting.
 * Expected values are plain strings, and no file needs to exist.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(CleanPath, Table) {
  // A ".." removes the name before it, is dropped at the root and is kept at the start of a
  // relative path. So in "../a/../.." the second ".." cancels "a" and the third stays, giving
  // "../..". "..." is an ordinary name.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},           {"/", "/"},           {"a//b", "a/b"},          {"/a/./b/", "/a/b"},
      {"/a/x/../b", "/a/b"}, {"/../a", "/a"},    {"../a/../..", "../.."},  {"a/..", "."},
      {"D:/c//x", "D:/c/x"}, {"//v/a.mp4", "/v/a.mp4"},
      // Paths that are clean already come back as they are.
      {"a", "a"},            {"/a/b.c", "/a/b.c"}, {"...", "..."},           {"..", ".."},
      {".", "."},            {"a/", "a"},          {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in, '/'), c.out) << c.in;
}

TEST(CleanPath, OtherSeparator) { EXPECT_EQ(CleanPath("C:\\a\\\\b\\..\\c", '\\'), "C:\\a\\c"); }

// Paths below are written with "/" and compared in the platform's form.
TEST(JoinPath, CleansAndSkipsEmpty) {
  EXPECT_EQ(JoinPath(NativePath("/cache/"), NativePath("/1a2b//v/a.mp4")), NativePath("/cache/1a2b/v/a.mp4"));
  EXPECT_EQ(JoinPath("", NativePath("a/b")), NativePath("a/b"));
  EXPECT_EQ(JoinPath(NativePath("/logs/"), ""), NativePath("/logs"));
}

TEST(SplitPath, DirKeepsSeparator) {
  // The directory part keeps its final separator, so the two parts concatenate back to the input.
  EXPECT_EQ(SplitPath(NativePath("/a/b/c.ts")), (std::pair<std::string, std::string>{NativePath("/a/b/"), "c.ts"}));
  EXPECT_EQ(SplitPath("c.ts"), (std::pair<std::string, std::string>{"", "c.ts"}));
}

}  // namespace
}  // namespace platform
