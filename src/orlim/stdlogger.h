// The launcher's line logger: "YYYY/MM/DD hh:mm:ss message" in local time.
#pragma once

#include <fmt/printf.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"

namespace orlim {

class StdLogger {
 public:
  // Lines go to standard error until an output is set.
  void SetOutput(platform::File file);
  // Back to standard error; a file set before is closed.
  void ResetOutput();

  template <typename... Args>
  void Printf(const char* format, const Args&... args) {
    write(fmt::sprintf(format, args...));
  }

 private:
  void write(std::string message);

  std::mutex mu_;
  bool to_stderr_ = true;
  platform::File file_;
};

// The launcher's logger.
StdLogger& logger();

// A list as "%v" prints it: "[a b c]".
std::string listText(const std::vector<std::string>& items);
// A truth value as "%v" prints it.
inline const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace orlim
