// Facts about the process and the machine.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// The processor architecture and operating system the program is built
// for, named the way the service's log has always named them.
#if defined(__x86_64__)
inline constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kBuildArch = "arm64";
#elif defined(__i386__)
inline constexpr const char* kBuildArch = "386";
#else
inline constexpr const char* kBuildArch = "unknown";
#endif
#if defined(_WIN32)
inline constexpr const char* kBuildOS = "windows";
#elif defined(__APPLE__)
inline constexpr const char* kBuildOS = "darwin";
#else
inline constexpr const char* kBuildOS = "linux";
#endif
// What the file names of programs end in.
#if defined(_WIN32)
inline constexpr const char* kExecutableSuffix = ".exe";
#else
inline constexpr const char* kExecutableSuffix = "";
#endif

// The program's arguments, argument 0 included, as UTF-8 (on Windows taken
// from the UTF-16 command line, as `argv` holds them in the ANSI code page).
std::vector<std::string> ProgramArgs(int argc, char** argv);
// The value of an environment variable, empty when unset.
std::string GetEnv(const char* name);
// The user's home directory (HOME here).
Result<std::string> UserHomeDir();
// The absolute path of the running program.
std::string ExecutablePath();
int64_t MemoryPageSize();
int64_t ParentPid();

// Raises the limit on open files to the highest the process may set (the
// soft limit to the hard one); every connection of a server takes one.
// Best effort: the limit stays as it was when it cannot be raised.
void RaiseOpenFileLimit();
// How many files (and sockets) the process may have open at once.
int64_t OpenFileLimit();

struct VolumeSpace {
  uint64_t total = 0;
  uint64_t free = 0;  // free bytes the caller may use (blocks reserved for the administrator left out)
};
// The size and free space of the volume that holds `path`.
Result<VolumeSpace> QueryVolumeSpace(const std::string& path);

// Lower-case hexadecimal MD5 digest of `data`.
std::string Md5Hex(std::string_view data);

// Wall-clock time in nanoseconds since the Unix epoch.
int64_t UnixNanos();
// `t` in the local time zone, and in UTC.
std::tm LocalTime(std::time_t t);
std::tm UtcTime(std::time_t t);

}  // namespace platform
