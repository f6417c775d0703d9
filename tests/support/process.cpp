/*
 * Starts a program with fork and execve, feeds it through a pipe and collects its output in a
 * temporary file, so a chatty child does not block while nobody reads. Running reaps the child and
 * records its exit status in status_; Wait and Kill build on that, and once status_ is set the pid
 * is neither waited for nor signalled again. TraceProcess uses the same class to run strace on
 * another process.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "testutil.h"

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& cwd, StdoutTo stdout_to) {
  char tmpl[] = "/tmp/vesk-child-XXXXXX";
  const int out_fd = ::mkstemp(tmpl);
  output_path_ = tmpl;
  int in_pipe[2];
  if (::pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
  int out_pipe[2] = {-1, -1};
  // Both ends close themselves in the child at execve. The copy that dup2 puts on descriptor 1
  // does not inherit the flag, so it stays open as standard output.
  if (stdout_to == StdoutTo::kPipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ::signal(SIGPIPE, SIG_IGN);

  // Starts from our own environment, then applies `env` on top, so a given variable replaces the
  // inherited one.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(stdout_to == StdoutTo::kPipe ? out_pipe[1] : out_fd, 1);
    ::dup2(out_fd, 2);
    ::close(in_pipe[1]);
    // 127 is also the shell's status for a command that could not be started; a failed execve ends
    // the same way.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    // These pointers refer into env_strings, which therefore has to stay unchanged until execve.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_fd);
  stdin_fd_ = in_pipe[1];
  if (stdout_to == StdoutTo::kPipe) {
    ::close(out_pipe[1]);
    // With our copy of the write end closed, a read can report the end of output once the child's
    // side is gone.
    stdout_pipe_ = out_pipe[0];
    ::fcntl(stdout_pipe_, F_SETFL, O_NONBLOCK);  // our end only: the child's stays blocking
  }
}

ChildProcess::~ChildProcess() {
  // The child goes first, so that it is no longer writing when its output file is removed.
  Kill();
  CloseStdin();
  if (stdout_pipe_ >= 0) ::close(stdout_pipe_);
  std::error_code ec;
  std::filesystem::remove(output_path_, ec);
}

void ChildProcess::WriteStdin(const std::string& text) {
  if (stdin_fd_ >= 0) [[maybe_unused]] auto n = ::write(stdin_fd_, text.data(), text.size());
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::string ChildProcess::Output() const { return ReadFile(output_path_); }

// The read end is non-blocking: an empty pipe gives -1 and a closed one 0, and both end the loop.
// Until this is called, a child that has filled the pipe is blocked in its write.
std::string ChildProcess::TakePipedOutput() {
  std::string text;
  char buf[65536];
  ssize_t n;
  while (stdout_pipe_ >= 0 && (n = ::read(stdout_pipe_, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  return text;
}

bool ChildProcess::Running() {
  // A child can be reaped once only, so the stored status answers all later calls.
  if (status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    // Death by a signal is reported as a shell would: SIGKILL, number 9, gives 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  WaitUntil([&] { return !Running(); }, timeout);
  // Still empty if the child outlived the time-out; it is left running.
  return status_;
}

void ChildProcess::Kill() {
  // The check on pid_ matters after a failed fork: kill with -1 would signal every process we may
  // signal.
  if (pid_ > 0 && Running()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
  }
}

std::unique_ptr<ChildProcess> TraceProcess(pid_t pid, const std::vector<std::string>& options, std::string& why) {
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) {
    why = "strace is not installed";
    return nullptr;
  }
  std::vector<std::string> argv{strace};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-p", std::to_string(pid)});
  auto tracer = std::make_unique<ChildProcess>(argv);
  // Waits for strace's own message, which arrives in the output file through its standard error.
  // The second Running check also turns down a tracer that attached and then ended at once.
  if (!WaitUntil([&] { return tracer->Output().find("attached") != std::string::npos || !tracer->Running(); }) ||
      !tracer->Running()) {
    why = "cannot trace the process here: " + tracer->Output();
    return nullptr;
  }
  return tracer;
}

}  // namespace testsupport
