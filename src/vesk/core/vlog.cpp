/*
 * Holds the process's one log base and default agent. LL fills the record once; LA and LB return
 * copies of its members without creating anything, so LL has to run first.
 */
#include "vesk/core/vlog.h"

#include <mutex>

#include "platform/paths.h"

namespace vesk {

namespace {
VLog& theLog() {
  // Never destroyed: detached tasks use it until the process ends.
  static auto* const log = new VLog;
  return *log;
}
std::once_flag logOnce;
}  // namespace

const VLog& LL(const std::string& log_dir) {
  // Only the first call's directory counts; a concurrent caller waits here until the record is
  // filled.
  std::call_once(logOnce, [&] {
    auto base = ybase::ylog::YLogBase::New();
    base->SetLevel(0);
    base->SetStdOutput(true);
    base->SetFileOutput(true);
    base->SetFileOutputInfo(platform::JoinPath(log_dir, "veskproxy.txt"), 1048576);
    base->Start();
    auto agent = base->NewLogAgent();
    agent.SetPrefix("VCS");
    theLog().logBase = base;
    theLog().logAgent = agent;
  });
  return theLog();
}

ybase::ylog::YLogAgent LA() { return theLog().logAgent; }

std::shared_ptr<ybase::ylog::YLogBase> LB() { return theLog().logBase; }

std::string LogBaseName(const std::string& base_name) {
  // A 41-byte name becomes 18 bytes.
  if (base_name.size() <= 40) return base_name;
  return "--" + base_name.substr(base_name.size() - 16);
}

}  // namespace vesk
