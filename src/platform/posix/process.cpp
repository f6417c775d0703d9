#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace platform {

Result<bool> ProcessExists(int64_t pid) {
  // kill(0, 0) would test our own process group, not a process 0.
  if (pid == 0) return {true, {}};
  if (pid < 0 || pid > std::numeric_limits<pid_t>::max()) return {false, {}};
  if (::kill(pid_t(pid), 0) == 0) return {true, {}};
  if (errno == EPERM) return {true, {}};
  if (errno == ESRCH) return {false, {}};
  return {false, ErrnoError("kill", errno)};
}

namespace {

// In a forked child only async-signal-safe calls are allowed.
void writeErrno(int fd) {
  const int err = errno;
  [[maybe_unused]] auto n = ::write(fd, &err, sizeof err);
}

}  // namespace

// A double fork: the intermediate child starts a new session, forks the
// program and ends at once, so the program is adopted by the system and never
// becomes our zombie. A close-on-exec pipe carries an exec failure back.
Error StartDetached(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);

  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return ErrnoError("fork/exec " + path, err);
  }
  if (child == 0) {
    ::close(report[0]);
    if (::setsid() < 0) {
      writeErrno(report[1]);
      ::_exit(127);
    }
    const pid_t program = ::fork();
    if (program < 0) {
      writeErrno(report[1]);
      ::_exit(127);
    }
    if (program == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0) {
        writeErrno(report[1]);
        ::_exit(127);
      }
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
      ::execv(path.c_str(), argv.data());
      writeErrno(report[1]);
      ::_exit(127);
    }
    ::_exit(0);
  }

  ::close(report[1]);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without a word when exec succeeds.
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == ssize_t(sizeof err)) return ErrnoError("fork/exec " + path, err);
  return {};
}

}  // namespace platform
