/*
 * Builds each log line completely before taking the mutex, then writes it to stderr or to the
 * file, as to_stderr_ decides. Switching the output takes the same mutex, so a line is not split
 * between two targets.
 */
#include "orlim/stdlogger.h"

#include <cstdio>
#include <ctime>

#include "platform/sysinfo.h"

namespace orlim {

void StdLogger::SetOutput(platform::File file) {
  std::lock_guard lock(mu_);
  file_ = std::move(file);
  to_stderr_ = false;
}

void StdLogger::ResetOutput() {
  std::lock_guard lock(mu_);
  (void)file_.Close();  // the log goes to stderr from now on, whatever became of the file
  to_stderr_ = true;
}

void StdLogger::write(std::string message) {
  const std::time_t now = std::time(nullptr);
  const std::tm tm = platform::LocalTime(now);
  // tm counts years from 1900 and months from 0: 125 and 0 print as 2025/01.
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += message;
  // A message that brings its own newline gets no second one, which would leave a blank line.
  if (message.empty() || message.back() != '\n') line.push_back('\n');

  std::lock_guard lock(mu_);
  if (to_stderr_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } else if (file_.IsOpen()) {
    // A failed write has nowhere to be reported.
    [[maybe_unused]] auto r = file_.Write(line.data(), int64_t(line.size()));
  }
}

StdLogger& logger() {
  static StdLogger instance;
  return instance;
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace orlim
