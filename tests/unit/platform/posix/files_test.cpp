#include "platform/files.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "../../../support/in_child.h"
#include "../../../support/testutil.h"

namespace platform {
namespace {

// What `body` returns, run on a thread with a stack of `bytes`.
std::string onStackOf(size_t bytes, const std::function<std::string()>& body) {
  struct Call {
    const std::function<std::string()>& body;
    std::string result;
  } call{body, "thread not started"};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  const auto run = [](void* arg) -> void* {
    auto* c = static_cast<Call*>(arg);
    c->result = c->body();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, run, &call) == 0) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return call.result;
}

// A path of 600 levels made on a stack of 64 KiB, which a recursion of a
// frame per level overflows; in a child, so that an overflow fails the test
// instead of ending the program.
TEST(MakeDirAll, DeepPathOnASmallStack) {
  testsupport::InChild([] {
    testsupport::TempDir dir;
    std::string deep = dir.path();
    for (int i = 0; i < 600; ++i) deep += "/d";
    const std::string failure = onStackOf(64 << 10, [&]() -> std::string {
      if (Error err = MakeDirAll(deep)) return err.Text();
      if (Error err = MakeDirAll(deep + "/")) return "again: " + err.Text();
      auto made = StatFile(deep);
      return made.err ? made.err.Text() : made.value.is_dir ? "" : "not a directory";
    });
    // Removed level by level: a removal of the whole tree would hold a
    // directory open per level.
    for (std::string level = deep; level.size() > dir.path().size(); level.resize(level.rfind('/'))) {
      (void)RemoveDir(level);
    }
    return failure;
  });
}

TEST(MakeDirAll, FileInTheWay) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "f", "x");
  for (const std::string& path : {dir / "f", dir / "f/", dir / "f/a/b"}) {
    const Error err = MakeDirAll(path);
    EXPECT_TRUE(err) << path;
    EXPECT_NE(err ? err.Text().find("mkdir " + dir / "f") : std::string::npos, std::string::npos) << path;
  }
  EXPECT_FALSE(MakeDirAll(dir / "a//b/./c/"));
  EXPECT_TRUE(StatFile(dir / "a/b/c").value.is_dir);
}

TEST(RemoveDir, OnlyAnEmptyOne) {
  testsupport::TempDir dir;
  ASSERT_FALSE(MakeDirAll(dir / "full/inner"));
  EXPECT_TRUE(RemoveDir(dir / "full"));
  EXPECT_FALSE(RemoveDir(dir / "full/inner"));
  EXPECT_FALSE(RemoveDir(dir / "full"));
  EXPECT_FALSE(PathExists(dir / "full"));
}

}  // namespace
}  // namespace platform
