#include "platform/sysinfo.h"

// clang-format off
#include "platform/windows/wide.h"
#include <bcrypt.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

#include "platform/md5_digest.h"

namespace platform {

std::vector<std::string> ProgramArgs(int, char**) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; argv && i < argc; ++i) args.push_back(win::Narrow(argv[i]));
  if (argv) ::LocalFree(argv);
  return args;
}

std::string GetEnv(const char* name) {
  const std::wstring wname = win::Widen(name);
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got < n ? got : 0);
  return win::Narrow(value);
}

// HOME, else USERPROFILE, else HOMEDRIVE followed by HOMEPATH.
Result<std::string> UserHomeDir() {
  std::string home = GetEnv("HOME");
  if (home.empty()) home = GetEnv("USERPROFILE");
  if (home.empty()) {
    const std::string drive = GetEnv("HOMEDRIVE");
    const std::string path = GetEnv("HOMEPATH");
    if (!drive.empty() && !path.empty()) home = drive + path;
  }
  if (home.empty()) return {{}, Error::New("HOMEDRIVE, HOMEPATH, or USERPROFILE are blank")};
  return {home, {}};
}

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return win::Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

int64_t MemoryPageSize() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return int64_t(info.dwPageSize);
}

int64_t ParentPid() {
  win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return 0;
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) return int64_t(entry.th32ParentProcessID);
  }
  return 0;
}

// Windows has no per-process limit on open handles to raise.
void RaiseOpenFileLimit() {}

// Handles (files and sockets alike) are bounded only by the kernel's
// per-process handle table of 2^24 entries.
int64_t OpenFileLimit() { return int64_t(1) << 24; }

// kernel32's GetDiskFreeSpaceExW, looked up by name at each call. `free` is
// its second figure, the free bytes available to the caller (quotas
// applied); `total` its third.
Result<VolumeSpace> QueryVolumeSpace(const std::string& path) {
  using Fn = BOOL(WINAPI*)(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  const auto fn = kernel32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel32, "GetDiskFreeSpaceExW")))
                            : nullptr;
  if (!fn) return {{}, win::LastError("GetDiskFreeSpaceExW")};
  ULARGE_INTEGER available{}, total{}, total_free{};
  if (!fn(win::Widen(path).c_str(), &available, &total, &total_free)) {
    return {{}, win::LastError("GetDiskFreeSpaceExW " + path)};
  }
  return {VolumeSpace{total.QuadPart, available.QuadPart}, {}};
}

// BCrypt's MD5 provider, opened once. MD5 is built into every Windows
// version this program runs on, so the calls do not fail.
void Md5Digest(std::string_view data, unsigned char digest[16]) {
  static const BCRYPT_ALG_HANDLE md5 = [] {
    BCRYPT_ALG_HANDLE alg = nullptr;
    ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0);
    return alg;
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  ::BCryptCreateHash(md5, &hash, nullptr, 0, nullptr, 0, 0);
  ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), ULONG(data.size()), 0);
  ::BCryptFinishHash(hash, digest, 16, 0);
  ::BCryptDestroyHash(hash);
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

}  // namespace platform
