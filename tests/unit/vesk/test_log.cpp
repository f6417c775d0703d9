#include "test_log.h"

#include <cstdlib>

#include "../../support/testutil.h"
#include "vesk/vlog.h"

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

std::string ServiceLogText() { return testsupport::ReadFile(ServiceLogFile()); }

}  // namespace vesktest
