// Runs a test body in a child process of its own, for tasks that never end
// (the child takes them along when it exits) and for process-wide settings
// such as the working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "testutil.h"

namespace testsupport {

// `body` returns "" on success or the text of what went wrong.
inline void InChild(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = body();
        std::fputs(failure.c_str(), stderr);
        std::fflush(stderr);
        RemoveLiveTempDirs();
        ::_exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace testsupport
