/*
 * Lowers the soft limit on open files, then checks that it is reported and can be raised to the
 * hard limit.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "../../support/in_child.h"

namespace {

// The limit belongs to the process: changed in a child.
TEST(OpenFileLimit, IsRaisedToTheHardLimit) {
  testsupport::InChild([]() -> std::string {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit failed";
    // With a hard limit of 32, the lowered soft limit would already equal it and the raise would
    // prove nothing.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 64) return "hard limit too low to test";
    limit.rlim_cur = 32;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
    if (platform::OpenFileLimit() != 32) return "soft limit not reported";
    platform::RaiseOpenFileLimit();
    // Read afresh, since the struct still holds the 32 set above.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit failed";
    if (limit.rlim_cur != limit.rlim_max) return "soft limit " + std::to_string(limit.rlim_cur) + " not raised";
    if (limit.rlim_cur != RLIM_INFINITY && platform::OpenFileLimit() != static_cast<int64_t>(limit.rlim_cur)) {
      return "raised limit not reported";
    }
    return "";
  });
}

}  // namespace
