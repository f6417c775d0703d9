// Files on Windows. Every path reaches the OS as UTF-16. Files are opened
// with all three share modes, so a file that is being read can still be
// deleted or replaced (the cache cleaner and the publishing rename never wait
// for a reader), and the log can be read while it is written.
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "platform/dir_chain.h"
#include "platform/windows/wide.h"

namespace platform {

using win::Handle;
using win::LastError;
using win::Widen;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Seconds between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600LL;

int64_t unixSeconds(const FILETIME& ft) {
  const int64_t ticks = (int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return ticks / 10000000 - kEpochDelta;
}

FILETIME fileTime(int64_t unix_nanos) {
  const uint64_t ticks = uint64_t(unix_nanos / 100 + kEpochDelta * 10000000);
  return FILETIME{DWORD(ticks & 0xffffffffu), DWORD(ticks >> 32)};
}

bool isSep(char c) { return c == '\\' || c == '/'; }

std::string baseName(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

HANDLE handleOf(NativeFile f) { return reinterpret_cast<HANDLE>(f); }

// Opens `path` itself (directories too) for reading its attributes.
Handle openForQuery(const std::string& path, DWORD access) {
  return Handle(::CreateFileW(Widen(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool missingCode(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

Result<std::vector<FileInfo>> ReadDirSorted(const std::string& dir, std::string_view namePrefix) {
  std::string pattern = dir;
  if (pattern.empty() || !isSep(pattern.back())) pattern.push_back('\\');
  pattern.push_back('*');
  WIN32_FIND_DATAW fd{};
  HANDLE find = ::FindFirstFileExW(Widen(pattern).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return {{}, LastError("open " + dir)};
  std::vector<FileInfo> out;
  do {
    std::string name = win::Narrow(fd.cFileName);
    if (name == "." || name == ".." || !name.starts_with(namePrefix)) continue;
    // A link counts as what it is, not as its target.
    const bool is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                        !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    out.push_back(FileInfo{std::move(name), is_dir, (int64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow,
                           unixSeconds(fd.ftLastWriteTime)});
  } while (::FindNextFileW(find, &fd));
  ::FindClose(find);
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return {std::move(out), {}};
}

Result<FileInfo> StatFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return {{}, LastError("stat " + path)};
  }
  return {FileInfo{baseName(path), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                   (int64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow, unixSeconds(data.ftLastWriteTime)},
          {}};
}

bool PathExists(const std::string& path) { return openForQuery(path, 0).valid(); }

bool EntryExists(const std::string& path) { return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool PathMissing(const std::string& path) {
  if (::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  return missingCode(::GetLastError());
}

Error MakeDir(const std::string& path, FileMode) {
  if (!::CreateDirectoryW(Widen(path).c_str(), nullptr)) return LastError("mkdir " + path);
  return {};
}

Error MakeDirAll(const std::string& path, FileMode) {
  struct Sys {
    bool IsSep(wchar_t c) const { return c == L'\\' || c == L'/'; }
    // "C:\" ends the root of a drive path.
    bool IsRootEnd(const std::wstring& p, size_t sep) const { return sep == 2 && p[1] == L':'; }
    detail::EntryKind Kind(const wchar_t* prefix) const {
      const DWORD attrs = ::GetFileAttributesW(prefix);
      if (attrs == INVALID_FILE_ATTRIBUTES) return detail::EntryKind::kMissing;
      return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? detail::EntryKind::kDirectory : detail::EntryKind::kOther;
    }
    Error Make(const wchar_t* prefix) const {
      if (::CreateDirectoryW(prefix, nullptr)) return {};
      const DWORD code = ::GetLastError();
      if (code == ERROR_ALREADY_EXISTS) return {};
      return win::WinError("mkdir " + win::Narrow(prefix), code);
    }
    Error NotDirectory(const wchar_t* prefix) const {
      return win::WinError("mkdir " + win::Narrow(prefix), ERROR_DIRECTORY);
    }
  };
  return detail::MakeDirChain(Widen(path), Sys{});
}

Error RemoveDir(const std::string& path) {
  if (!::RemoveDirectoryW(Widen(path).c_str())) return LastError("rmdir " + path);
  return {};
}

// A file still open elsewhere (every open here shares deletion) keeps its
// name until its last handle closes, which would stop a new file of the same
// name. So the file is first renamed to a name of its own and deleted there:
// its old name is free at once, as on POSIX systems.
Error RemoveFile(const std::string& path) {
  static std::atomic<uint64_t> removals{0};
  const std::wstring wide = Widen(path);
  const std::wstring aside = wide + L".removed-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(removals.fetch_add(1));
  const std::wstring& doomed = ::MoveFileExW(wide.c_str(), aside.c_str(), 0) ? aside : wide;
  if (!::DeleteFileW(doomed.c_str())) return LastError("remove " + path);
  return {};
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(Widen(path)), ec);
  if (ec) return Error::New("RemoveAll " + path + ": " + ec.message());
  return {};
}

// Replaces an existing target in one step, and returns only once the move
// is on the disk. A target that is open (a copy being served) may refuse to
// be replaced: then it is removed first (its readers keep their bytes) and
// the move is made again.
Error RenameFile(const std::string& from, const std::string& to) {
  const auto move = [&] {
    return ::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  };
  if (!move() && (::GetLastError() != ERROR_ACCESS_DENIED || RemoveFile(to) || !move())) {
    return LastError("rename " + from);
  }
  return {};
}

// MOVEFILE_WRITE_THROUGH in RenameFile already returns only once the move
// is on the disk.
Error RenameFileDurably(const std::string& from, const std::string& to) { return RenameFile(from, to); }

Error SetFileTimes(const std::string& path, int64_t unix_nanos) {
  Handle h = openForQuery(path, FILE_WRITE_ATTRIBUTES);
  if (!h.valid()) return LastError("chtimes " + path);
  const FILETIME ft = fileTime(unix_nanos);
  if (!::SetFileTime(h.get(), nullptr, &ft, &ft)) return LastError("chtimes " + path);
  return {};
}

Result<File> File::Open(const std::string& path, int flags, FileMode) {
  DWORD access = 0;
  if (flags & kOpenRead) access |= GENERIC_READ;
  // Appending handles may only add at the end, which the OS does atomically.
  if (flags & kOpenAppend) {
    access |= FILE_APPEND_DATA | SYNCHRONIZE;
  } else if (flags & kOpenWrite) {
    access |= GENERIC_WRITE;
  }
  DWORD disposition = OPEN_EXISTING;
  if ((flags & kOpenCreate) && (flags & kOpenExclusive)) {
    disposition = CREATE_NEW;
  } else if ((flags & kOpenCreate) && (flags & kOpenTruncate)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & kOpenCreate) {
    disposition = OPEN_ALWAYS;
  } else if (flags & kOpenTruncate) {
    disposition = TRUNCATE_EXISTING;
  }
  const DWORD attrs = FILE_ATTRIBUTE_NORMAL | ((flags & kOpenNoFollow) ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = ::CreateFileW(Widen(path).c_str(), access, kShareAll, nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {File(), LastError("open " + path)};
  File file(reinterpret_cast<NativeFile>(h));
  if (flags & kOpenNoFollow) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return {File(), win::WinError("open " + path, ERROR_CANT_ACCESS_FILE)};
    }
  }
  return {std::move(file), {}};
}

Result<int64_t> File::Read(char* buf, int64_t len) {
  DWORD n = 0;
  const DWORD want = DWORD(std::min<int64_t>(len, 1 << 30));
  if (!::ReadFile(handleOf(fd_), buf, want, &n, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return {0, ErrEOF()};
    return {0, LastError("read")};
  }
  if (n == 0 && len > 0) return {0, ErrEOF()};
  return {int64_t(n), {}};
}

// A synchronous handle's read at an offset moves its position: the position
// is put back afterwards.
Result<int64_t> ReadAt(NativeFile file, int64_t offset, char* buf, int64_t len) {
  const HANDLE h = handleOf(file);
  LARGE_INTEGER saved{};
  ::SetFilePointerEx(h, LARGE_INTEGER{}, &saved, FILE_CURRENT);
  OVERLAPPED at{};
  at.Offset = DWORD(uint64_t(offset) & 0xffffffffu);
  at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  DWORD got = 0;
  const DWORD want = DWORD(std::min<int64_t>(len, 1 << 30));
  const bool read = ::ReadFile(h, buf, want, &got, &at);
  const DWORD readError = read ? 0 : ::GetLastError();
  ::SetFilePointerEx(h, saved, nullptr, FILE_BEGIN);
  if (!read && readError != ERROR_HANDLE_EOF) return {0, win::WinError("read", readError)};
  if (got == 0 && len > 0) return {0, ErrEOF()};
  return {int64_t(got), {}};
}

Result<int64_t> File::Write(const char* buf, int64_t len) {
  int64_t done = 0;
  while (done < len) {
    DWORD n = 0;
    const DWORD want = DWORD(std::min<int64_t>(len - done, 1 << 30));
    if (!::WriteFile(handleOf(fd_), buf + done, want, &n, nullptr)) return {done, LastError("write")};
    done += n;
  }
  return {done, {}};
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  LARGE_INTEGER pos{};
  const DWORD method = whence == 0 ? FILE_BEGIN : whence == 1 ? FILE_CURRENT : FILE_END;
  if (!::SetFilePointerEx(handleOf(fd_), to, &pos, method)) return {0, LastError("seek")};
  return {int64_t(pos.QuadPart), {}};
}

Result<int64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handleOf(fd_), &size)) return {-1, LastError("stat")};
  return {int64_t(size.QuadPart), {}};
}

Result<File> File::Duplicate() const {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handleOf(fd_), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return {File(), LastError("dup")};
  }
  return {File(reinterpret_cast<NativeFile>(copy)), {}};
}

Result<FileInfo> File::Info() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handleOf(fd_), &info)) return {{}, LastError("stat")};
  return {FileInfo{"", (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                   (int64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow, unixSeconds(info.ftLastWriteTime),
                   int64_t(info.nNumberOfLinks)},
          {}};
}

bool File::IsAt(const std::string& path) const {
  Handle named = openForQuery(path, 0);
  BY_HANDLE_FILE_INFORMATION mine{};
  BY_HANDLE_FILE_INFORMATION other{};
  if (!named.valid() || !::GetFileInformationByHandle(handleOf(fd_), &mine) ||
      !::GetFileInformationByHandle(named.get(), &other)) {
    return false;
  }
  return mine.dwVolumeSerialNumber == other.dwVolumeSerialNumber && mine.nFileIndexHigh == other.nFileIndexHigh &&
         mine.nFileIndexLow == other.nFileIndexLow;
}

// Sets the end of the file without moving the file position.
Error File::Truncate(int64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(handleOf(fd_), FileEndOfFileInfo, &info, sizeof info)) {
    return LastError("truncate");
  }
  return {};
}

Error File::Sync() {
  if (!::FlushFileBuffers(handleOf(fd_))) return LastError("fsync");
  return {};
}

Error File::Close() {
  if (fd_ == -1) return {};
  HANDLE h = handleOf(release());
  if (!::CloseHandle(h)) return LastError("close");
  return {};
}

}  // namespace platform
