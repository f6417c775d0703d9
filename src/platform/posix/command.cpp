/*
 * Runs a program found through PATH, waits for it to end and turns its outcome into an Error.
 * lookPath picks the file, posix_spawn starts it with the standard streams on /dev/null, and
 * exitError translates the wait status. The calling thread blocks until the child has ended.
 */
#include "platform/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sysinfo.h"

extern char** environ;

namespace platform {

namespace {

// The first executable file named `program` in an absolute PATH directory.
Result<std::string> lookPath(const std::string& program) {
  const std::string path = GetEnv("PATH");
  size_t start = 0;
  // `<=` lets an empty last entry be visited; after the last entry `start` is size + 1 and the
  // loop ends.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries depend on the current directory, so they are passed over.
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    // The type is checked as well because directories usually carry the execute permission too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return {candidate, {}};
    }
  }
  return {{}, Error::New("exec: \"" + program + "\": executable file not found in $PATH")};
}

// Exit code 0 is the one status that gives no error; a child ended by a signal is reported by the
// signal's name.
Error exitError(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return code == 0 ? Error() : Error::New("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) return Error::New(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return Error::New("wait status " + std::to_string(status));
}

}  // namespace

Error RunAndWait(const std::string& program, const std::vector<std::string>& args) {
  const auto found = lookPath(program);
  if (found.err) return found.err;

  // The pointers borrow from `program` and `args`, which outlive the call. The child sees the name
  // as given in argv[0], not the path found, and the list must end with null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The program gets none of our other descriptors (sockets, the log file).
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, found.value.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (err != 0) return ErrnoError("fork/exec " + found.value, err);

  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped and its status
  // lost.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoError("wait", errno);
  }
  return exitError(status);
}

Error RunScript(const std::string& name) { return RunAndWait("sh", {name + ".sh"}); }

}  // namespace platform
