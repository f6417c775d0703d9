/*
 * Answers questions about the process and its system with thin wrappers over POSIX, the standard
 * library and OpenSSL; the functions share no state of their own.
 */
#include "platform/sysinfo.h"

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/md5_digest.h"

namespace platform {

std::vector<std::string> ProgramArgs(int argc, char** argv) { return {argv, argv + argc}; }

// An unset variable and one set to nothing look the same to the caller, so UserHomeDir refuses
// both.
std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Result<std::string> UserHomeDir() {
  std::string home = GetEnv("HOME");
  if (home.empty()) return {{}, Error::New("$HOME is not defined")};
  return {home, {}};
}

std::string ExecutablePath() {
  std::error_code ec;
  // The error_code overload does not throw; an unreadable link gives an empty path.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

int64_t MemoryPageSize() { return int64_t(::sysconf(_SC_PAGESIZE)); }

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

int64_t ParentPid() { return int64_t(::getppid()); }

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  // The soft limit may go up to the hard one without privileges.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int64_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return int64_t(::sysconf(_SC_OPEN_MAX));
  // RLIM_INFINITY has all bits set on Linux, so the plain cast below would turn it into -1.
  if (limit.rlim_cur == RLIM_INFINITY) return INT64_MAX;
  return int64_t(limit.rlim_cur);
}

Result<VolumeSpace> QueryVolumeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return {{}, ErrnoError("statvfs " + path, errno)};
  // Both counts are in units of f_frsize: 1000 blocks of 4096 are 4096000 bytes. f_bavail leaves
  // out the blocks reserved for root.
  return {VolumeSpace{uint64_t(st.f_blocks) * st.f_frsize, uint64_t(st.f_bavail) * st.f_frsize}, {}};
}

void Md5Digest(std::string_view data, unsigned char digest[16]) {
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace platform
