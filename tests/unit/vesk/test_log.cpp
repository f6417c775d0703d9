#include "test_log.h"

#include <cstdlib>

#include "../../support/testutil.h"
#include "vesk/core/vlog.h"

namespace vesktest {

const std::string& ServiceLogFile() {
  static const std::string file = [] {
    char tmpl[] = "/tmp/vesk-unit-log-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    vesk::LL(dir);
    vesk::LB()->SetStdOutput(false);
    return dir + "/veskproxy.txt";
  }();
  return file;
}

std::string ServiceLogText() {
  const std::string& file = ServiceLogFile();
  vesk::LB()->Flush();
  return testsupport::ReadFile(file);
}

}  // namespace vesktest
