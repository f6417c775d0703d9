// Helpers for the cache store tests: a clock the test sets and a private log.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "../../support/testutil.h"
#include "vesk/vcachefile.h"
#include "ybase/ylog/ylogagent.h"
#include "ybase/ylog/ylogbase.h"

namespace vesktest {

inline constexpr int64_t kSecond = 1000000000;

// Wall time stands where the test puts it; each steady reading advances by
// `steadyStep`, so every measured duration is exactly that step.
class ManualClock : public vesk::VClock {
 public:
  explicit ManualClock(int64_t unixSeconds) : wall(unixSeconds * kSecond) {}
  int64_t UnixNanos() const override { return wall.load(); }
  int64_t SteadyNanos() const override { return steady.fetch_add(steadyStep.load()); }

  std::atomic<int64_t> wall;
  std::atomic<int64_t> steadyStep{0};
  mutable std::atomic<int64_t> steady{0};
};

// A log base of its own writing to a file in `dir`.
class CapturedLog {
 public:
  explicit CapturedLog(const testsupport::TempDir& dir) : file(dir / "test-log.txt") {
    base = ybase::ylog::YLogBase::New();
    base->SetStdOutput(false);
    base->SetFileOutput(true);
    base->SetFileOutputInfo(file, 1 << 20);
    base->Start();
  }
  ybase::ylog::YLogAgent Agent() const { return base->NewLogAgent(); }
  std::string Text() const {
    base->Flush();
    return testsupport::ReadFile(file);
  }

  std::string file;
  std::shared_ptr<ybase::ylog::YLogBase> base;
};

}  // namespace vesktest
