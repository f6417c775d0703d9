/*
 * Creates the service log once for the whole process, on the first request for its path, and
 * flushes it before each read of its text.
 */
#include "test_log.h"

#include "../../support/testutil.h"
#include "vesk/core/vlog.h"

namespace vesktest {

const std::string& ServiceLogFile() {
  static const std::string file = [] {
    static const testsupport::TempDir dir;
    vesk::LL(dir.path());
    vesk::LB()->SetStdOutput(false);
    return dir / "veskproxy.txt";
  }();
  return file;
}

std::string ServiceLogText() {
  const std::string& file = ServiceLogFile();
  vesk::LB()->Flush();
  return testsupport::ReadFile(file);
}

}  // namespace vesktest
