#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sysinfo.h"

namespace platform {

// The lock is an flock on a file of the user's runtime directory, or of /tmp
// when there is none; the user id in the name keeps users apart.
InstanceLock InstanceLock::Acquire(const std::string& name) {
  std::string dir = GetEnv("XDG_RUNTIME_DIR");
  if (dir.empty()) dir = "/tmp";
  const std::string path = dir + "/" + name + "-" + std::to_string(::geteuid()) + ".lock";

  // No symlink is followed and a file of another owner is refused, so a
  // planted file in a shared directory cannot stand in for ours.
  auto opened = File::Open(path, kOpenReadWrite | kOpenCreate | kOpenNoFollow, 0600);
  if (opened.err) return {State::kUnavailable, File(), opened.err};
  struct stat st {};
  if (::fstat(int(opened.value.handle()), &st) != 0) return {State::kUnavailable, File(), ErrnoError("stat " + path, errno)};
  if (st.st_uid != ::geteuid()) {
    return {State::kUnavailable, File(), Error::New("lock file " + path + " belongs to another user")};
  }
  for (;;) {
    if (::flock(int(opened.value.handle()), LOCK_EX | LOCK_NB) == 0) return {State::kHeld, std::move(opened.value), {}};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return {State::kTakenByOther, File(), {}};
    return {State::kUnavailable, File(), ErrnoError("flock " + path, errno)};
  }
}

// Closing releases the lock; the process ending would release it as well.
void InstanceLock::Release() { (void)file_.Close(); }

}  // namespace platform
