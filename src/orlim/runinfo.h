// The run record that the app leaves in its package directory.
#pragma once

#include <cstdint>
#include <string>

namespace orlim {

struct RunJson {
  std::string Version;  // logged only
  int64_t PID = 0;      // the running app's process; 0 when unknown
};

// Reads the record at `path`. Keys match without regard to case and others
// are ignored; a value of the wrong type leaves only its field empty, a file
// that is missing or not JSON leaves both.
RunJson GetRunInfoJson(const std::string& path);

}  // namespace orlim
