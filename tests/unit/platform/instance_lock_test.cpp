/*
 * Checks that a named lock has one holder at a time, that releasing it or destroying its object
 * frees it, and that an unusable lock file is reported. The fixture points XDG_RUNTIME_DIR at its
 * own temporary directory before each test, so locks held elsewhere on the machine do not
 * interfere. Tests read the outcome from state().
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "../../support/testutil.h"

namespace {

using platform::InstanceLock;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  // Has to match the file name Acquire() uses, or the planted symlink would miss it; for user id
  // 1000, "bootapp" gives "bootapp-1000.lock".
  std::string lockPath(const std::string& name) const {
    return dir_ / (name + "-" + std::to_string(::geteuid()) + ".lock");
  }

  testsupport::TempDir dir_;
};

TEST_F(InstanceLockTest, OneHolderPerName) {
  auto first = InstanceLock::Acquire("bootapp");
  ASSERT_EQ(first.state(), InstanceLock::State::kHeld) << first.err().Text();
  EXPECT_EQ(InstanceLock::Acquire("bootapp").state(), InstanceLock::State::kTakenByOther);
  EXPECT_EQ(InstanceLock::Acquire("other").state(), InstanceLock::State::kHeld);

  // `first` is still in scope here, so the release itself must free the name, not the destructor.
  first.Release();
  EXPECT_EQ(InstanceLock::Acquire("bootapp").state(), InstanceLock::State::kHeld);
}

TEST_F(InstanceLockTest, EndsWithItsObject) {
  { auto held = InstanceLock::Acquire("bootapp"); }
  EXPECT_EQ(InstanceLock::Acquire("bootapp").state(), InstanceLock::State::kHeld);
}

TEST_F(InstanceLockTest, UnusableLockFileIsReported) {
  // A symlink planted where the lock file belongs is not followed.
  std::filesystem::create_symlink(dir_ / "elsewhere", lockPath("bootapp"));
  auto lock = InstanceLock::Acquire("bootapp");
  EXPECT_EQ(lock.state(), InstanceLock::State::kUnavailable);
  EXPECT_TRUE(lock.err());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));

  ::setenv("XDG_RUNTIME_DIR", (dir_ / "missing").c_str(), 1);
  EXPECT_EQ(InstanceLock::Acquire("bootapp").state(), InstanceLock::State::kUnavailable);
}

}  // namespace
