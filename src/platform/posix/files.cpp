/*
 * Implements file and directory operations on POSIX calls, turning errno into Error values. The
 * free functions work on paths, while the File methods work on an open descriptor. Reads and
 * writes repeat calls interrupted by a signal, and the descriptors opened here are close-on-exec,
 * so programs started later do not inherit them.
 */
#include "platform/files.h"
#include "platform/dir_chain.h"
#include "platform/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

namespace platform {

namespace {
Error PathError(const char* op, const std::string& path, int err) {
  return ErrnoError(std::string(op) + " " + path, err);
}
}  // namespace

Result<std::vector<FileInfo>> ReadDirSorted(const std::string& dir, std::string_view namePrefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {{}, PathError("open", dir, errno)};
  std::vector<FileInfo> out;
  // Entries are examined relative to the open directory, so no path has to be built, and a rename
  // of the directory meanwhile does no harm.
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !name.starts_with(namePrefix)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    // The lookup does not follow links, so a symbolic link shows up as itself and is left out,
    // whatever it points to.
    if (S_ISLNK(st.st_mode)) continue;
    out.push_back(FileInfo{std::move(name), S_ISDIR(st.st_mode), int64_t(st.st_size), int64_t(st.st_mtim.tv_sec)});
  }
  ::closedir(d);
  // readdir gives no useful order; names are compared bytewise, so "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return {std::move(out), {}};
}

Result<FileInfo> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, PathError("stat", path, errno)};
  const auto slash = path.find_last_of('/');
  return {FileInfo{slash == std::string::npos ? path : path.substr(slash + 1), S_ISDIR(st.st_mode),
                   int64_t(st.st_size), int64_t(st.st_mtim.tv_sec)},
          {}};
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Looks at the entry itself, so a symbolic link with a missing target exists here but not for
// PathExists.
bool EntryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Not the opposite of PathExists: when a lookup fails for another reason, such as a denied
// permission, both return false.
bool PathMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Error MakeDir(const std::string& path, FileMode mode) {
  if (::mkdir(path.c_str(), mode) != 0) return PathError("mkdir", path, errno);
  return {};
}

Error MakeDirAll(const std::string& path, FileMode mode) {
  // The system-specific steps that MakeDirChain is given to work with.
  struct Sys {
    mode_t mode;
    bool IsSep(char c) const { return c == '/'; }
    bool IsRootEnd(const std::string&, size_t) const { return false; }
    detail::EntryKind Kind(const char* prefix) const {
      struct stat st {};
      // Any failure of stat counts as missing, not just ENOENT.
      if (::stat(prefix, &st) != 0) return detail::EntryKind::kMissing;
      return S_ISDIR(st.st_mode) ? detail::EntryKind::kDirectory : detail::EntryKind::kOther;
    }
    Error Make(const char* prefix) const {
      // EEXIST is accepted because another process may create the same directory between the check
      // and this call.
      if (::mkdir(prefix, mode) != 0 && errno != EEXIST) return PathError("mkdir", prefix, errno);
      return {};
    }
    Error NotDirectory(const char* prefix) const { return PathError("mkdir", prefix, ENOTDIR); }
  };
  return detail::MakeDirChain(path, Sys{mode_t(mode)});
}

Error RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return PathError("rmdir", path, errno);
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return {};
}

// A path that does not exist is no error, and a symbolic link is removed without touching its
// target.
Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::New("RemoveAll " + path + ": " + ec.message());
  return {};
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", from, errno);
  return {};
}

// A rename is an entry in a directory, so that directory is synced to make it survive a crash. The
// file's own contents are not synced here. An error after the first step means the new name is in
// place but may not be durable.
Error RenameFileDurably(const std::string& from, const std::string& to) {
  if (Error err = RenameFile(from, to)) return err;
  const auto slash = to.find_last_of('/');
  // "a/b" gives "a", a bare "b" gives ".", and "/b" gives "/" because at least one character is
  // kept.
  const std::string dir = slash == std::string::npos ? "." : to.substr(0, std::max<size_t>(slash, 1));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  return File(fd).Sync();
}

Error SetFileTimes(const std::string& path, int64_t unix_nanos) {
  timespec times[2];
  // 1500000000 ns becomes 1 s and 500000000 ns. Access and modification time get the same value,
  // and a symbolic link is changed itself.
  times[0].tv_sec = time_t(unix_nanos / 1000000000);
  times[0].tv_nsec = long(unix_nanos % 1000000000);
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return PathError("chtimes", path, errno);
  return {};
}

Result<File> File::Open(const std::string& path, int flags, FileMode mode) {
  int oflags = O_CLOEXEC;
  // The full mask is compared, so a flag holding just part of its bits does not open the file for
  // both. Without a write flag the file is opened read-only.
  if ((flags & kOpenReadWrite) == kOpenReadWrite) {
    oflags |= O_RDWR;
  } else {
    oflags |= (flags & kOpenWrite) ? O_WRONLY : O_RDONLY;
  }
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if (flags & kOpenExclusive) oflags |= O_EXCL;
  if (flags & kOpenTruncate) oflags |= O_TRUNC;
  if (flags & kOpenAppend) oflags |= O_APPEND;
  if (flags & kOpenNoFollow) oflags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), oflags, mode_t(mode));
  if (fd < 0) return {File(), PathError("open", path, errno)};
  return {File(fd), {}};
}

// May return fewer bytes than asked for, so callers that need an exact count must loop.
Result<int64_t> File::Read(char* buf, int64_t len) {
  for (;;) {
    const ssize_t n = ::read(int(fd_), buf, size_t(len));
    if (n > 0) return {n, {}};
    // A read of length 0 also returns 0, which says nothing about the end of the file.
    if (n == 0) return {0, len == 0 ? Error() : ErrEOF()};
    if (errno != EINTR) return {0, ErrnoError("read", errno)};
  }
}

// pread neither uses nor moves the file position, so one descriptor can serve several readers at
// different offsets.
Result<int64_t> ReadAt(NativeFile file, int64_t offset, char* buf, int64_t len) {
  for (;;) {
    const ssize_t n = ::pread(int(file), buf, size_t(len), off_t(offset));
    if (n > 0) return {n, {}};
    if (n == 0) return {0, len == 0 ? Error() : ErrEOF()};
    if (errno != EINTR) return {0, ErrnoError("read", errno)};
  }
}

// Continues after partial writes until all is written. On failure the value tells how many bytes
// went out before it.
Result<int64_t> File::Write(const char* buf, int64_t len) {
  int64_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(int(fd_), buf + done, size_t(len - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, ErrnoError("write", errno)};
    }
    done += n;
  }
  return {done, {}};
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  const off_t pos = ::lseek(int(fd_), off_t(offset), whence);
  if (pos < 0) return {0, ErrnoError("seek", errno)};
  return {int64_t(pos), {}};
}

Result<int64_t> File::Size() const {
  struct stat st {};
  // The -1 keeps a failure apart from an empty file.
  if (::fstat(int(fd_), &st) != 0) return {-1, ErrnoError("stat", errno)};
  return {int64_t(st.st_size), {}};
}

Result<FileInfo> File::Info() const {
  struct stat st {};
  if (::fstat(int(fd_), &st) != 0) return {{}, ErrnoError("stat", errno)};
  // The name stays empty because a descriptor does not know its path. The link count is filled in
  // here, unlike in StatFile and ReadDirSorted.
  return {FileInfo{"", S_ISDIR(st.st_mode), int64_t(st.st_size), int64_t(st.st_mtim.tv_sec), int64_t(st.st_nlink)},
          {}};
}

Result<File> File::Duplicate() const {
  // A plain dup would clear close-on-exec on the copy. Both descriptors share one file position.
  const int fd = ::fcntl(int(fd_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {File(), ErrnoError("dup", errno)};
  return {File(fd), {}};
}

// Device and inode together identify a file, so this turns false once another file has been
// renamed over the path. Links to the same file count as the same, and a failed lookup gives
// false.
bool File::IsAt(const std::string& path) const {
  struct stat mine {};
  struct stat named {};
  if (::fstat(int(fd_), &mine) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

// Growing a file fills the new part with zeros; the file position does not move.
Error File::Truncate(int64_t size) {
  if (::ftruncate(int(fd_), off_t(size)) != 0) return ErrnoError("truncate", errno);
  return {};
}

Error File::Sync() {
  if (::fsync(int(fd_)) != 0) return ErrnoError("fsync", errno);
  return {};
}

Error File::Close() {
  if (fd_ < 0) return {};
  // The descriptor is given up before the call, so a failed close is not repeated on a number the
  // system may have handed out again.
  const int fd = int(release());
  if (::close(fd) != 0) return ErrnoError("close", errno);
  return {};
}

}  // namespace platform
