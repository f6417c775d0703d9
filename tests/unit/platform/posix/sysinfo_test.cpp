/*
 * Checks the open file limit and the volume space figures against what the system calls report.
 * The limit test lowers its own soft limit in a child process, then expects it raised to the hard
 * one. The space test mounts a small ext4 image and is skipped where mounting is not possible.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../../support/in_child.h"
#include "../../../support/testutil.h"

namespace platform {
namespace {

// The limit belongs to the process: changed in a child.
TEST(OpenFileLimit, IsRaisedToTheHardLimit) {
  testsupport::InChild([]() -> std::string {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit failed";
    // Leaves room above the soft limit of 32 set below, so that a raise can be seen.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 64) return "hard limit too low to test";
    limit.rlim_cur = 32;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
    if (OpenFileLimit() != 32) return "soft limit not reported";
    RaiseOpenFileLimit();
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit failed";
    if (limit.rlim_cur != limit.rlim_max) return "soft limit " + std::to_string(limit.rlim_cur) + " not raised";
    // An unlimited value has no plain number to compare, so it is left out of this check.
    if (limit.rlim_cur != RLIM_INFINITY && OpenFileLimit() != static_cast<int64_t>(limit.rlim_cur)) {
      return "raised limit not reported";
    }
    return "";
  });
}

// Free space is what the caller may write: on a volume with blocks reserved
// for the administrator, less than what the volume has free.
TEST(QueryVolumeSpace, FreeLeavesOutReservedBlocks) {
  testsupport::TempDir dir;
  const std::string image = dir / "volume.img";
  const std::string mountPoint = dir / "mnt";
  const std::string make = "truncate -s 16M " + image + " && mkfs.ext4 -q -m 5 " + image + " >/dev/null 2>&1 && mkdir " +
                           mountPoint + " && mount -o loop " + image + " " + mountPoint + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot mount a loop volume here";
  // Declared after `dir`, so it is destroyed first and the volume is detached before the directory
  // goes, even when an assertion returns early.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};

  struct statvfs st {};
  ASSERT_EQ(::statvfs(mountPoint.c_str(), &st), 0) << std::strerror(errno);
  // Without reserved blocks both counts would be equal and the test could not tell which one is
  // reported; "-m 5" reserves five percent.
  ASSERT_LT(st.f_bavail, st.f_bfree) << "the volume reserves no blocks";
  const auto space = QueryVolumeSpace(mountPoint);
  ASSERT_FALSE(space.err) << space.err.Text();
  // statvfs counts blocks in units of f_frsize, and the widening to 64 bits comes before the
  // multiplication.
  EXPECT_EQ(space.value.free, uint64_t(st.f_bavail) * st.f_frsize);
  EXPECT_EQ(space.value.total, uint64_t(st.f_blocks) * st.f_frsize);
}

}  // namespace
}  // namespace platform
