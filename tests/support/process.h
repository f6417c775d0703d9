// A child program for integration tests: its standard input is a pipe we
// write to, its standard output and error go to a file we can read (or its
// standard output to a pipe that is read only when asked).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

enum class StdoutTo { kFile, kPipe };

class ChildProcess {
 public:
  // Starts `argv[0]` with the extra environment `env` (added to ours;
  // an empty value removes the variable) in `cwd` (when not empty).
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::string& cwd = "", StdoutTo stdout_to = StdoutTo::kFile);
  ~ChildProcess();  // kills the child if it still runs

  void WriteStdin(const std::string& text);
  void CloseStdin();
  // Everything the child printed so far (with StdoutTo::kPipe: to its
  // standard error).
  std::string Output() const;
  // With StdoutTo::kPipe: what the pipe holds now, taken without waiting.
  std::string TakePipedOutput();
  // Waits for the child to end; its exit status, or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool Running();
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_pipe_ = -1;  // read end, with StdoutTo::kPipe
  std::string output_path_;
  std::optional<int> status_;
};

// strace with `options` attached to the running process `pid`, once it has
// attached; nothing, with the reason in `why`, when strace is missing or
// may not trace here. Its destructor ends the trace.
std::unique_ptr<ChildProcess> TraceProcess(pid_t pid, const std::vector<std::string>& options, std::string& why);

}  // namespace testsupport
