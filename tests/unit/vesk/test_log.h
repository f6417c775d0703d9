// The service log of the test process, written to a file the tests can read.
#pragma once

#include <string>

namespace vesktest {

// Creates the service log on first use (in a fresh temporary directory) and
// returns the path of its file.
const std::string& ServiceLogFile();
// The log file's content.
std::string ServiceLogText();

}  // namespace vesktest
