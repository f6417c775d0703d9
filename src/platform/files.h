// Files and directories.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace platform {

// Permission bits for new files and directories (ignored on Windows).
using FileMode = uint32_t;

// Whether an open file keeps its name until it is closed: removing it leaves
// the name in place and replacing it fails. Elsewhere the name goes at once
// and the bytes stay until the last descriptor closes.
#if defined(_WIN32)
inline constexpr bool kOpenFileKeepsItsName = true;
#else
inline constexpr bool kOpenFileKeepsItsName = false;
#endif

// How File::Open opens a path; combine with "|".
enum OpenFlags : int {
  kOpenRead = 1,
  kOpenWrite = 2,
  kOpenReadWrite = kOpenRead | kOpenWrite,
  kOpenCreate = 4,      // create the file when it is missing
  kOpenExclusive = 8,   // with kOpenCreate: fail when the file exists
  kOpenTruncate = 16,   // cut an existing file to zero length
  kOpenAppend = 32,     // every write goes to the end
  kOpenNoFollow = 64,   // refuse a symbolic link as the last element
};

// The OS's own handle of an open file: a descriptor here, a HANDLE on
// Windows; -1 when none.
using NativeFile = intptr_t;

struct FileInfo {
  std::string name;     // the entry's name, without its directory
  bool is_dir = false;
  int64_t size = 0;
  int64_t mtime_sec = 0;  // modification time, Unix seconds
  // Names the file has; 0 once an open file was removed or replaced. Only
  // File::Info tells.
  int64_t links = 1;
};

// The entries of a directory whose names begin with `namePrefix`, sorted by
// name in ascending byte order ("." and ".." and symbolic links left out).
// Only those entries are looked at, so a prefix keeps a large directory cheap.
Result<std::vector<FileInfo>> ReadDirSorted(const std::string& dir, std::string_view namePrefix = {});
Result<FileInfo> StatFile(const std::string& path);
bool PathExists(const std::string& path);
// Whether a directory entry named `path` exists; a symbolic link is not
// followed, so a dangling one counts.
bool EntryExists(const std::string& path);
// Whether the system answers that `path` does not exist (any other failure
// to look at it counts as existing).
bool PathMissing(const std::string& path);

Error MakeDir(const std::string& path, FileMode mode = 0777);
// Makes `path` and its missing parents; the depth of the path costs no
// stack (no recursion).
Error MakeDirAll(const std::string& path, FileMode mode = 0777);
// Removes a directory only when it is empty.
Error RemoveDir(const std::string& path);
Error RemoveFile(const std::string& path);
Error RemoveAll(const std::string& path);
Error RenameFile(const std::string& from, const std::string& to);
// Renames `from` to `to` (replacing it) so that the new name survives a power
// cut once this returns: the directory is flushed after the rename.
Error RenameFileDurably(const std::string& from, const std::string& to);
// Sets access and modification time to `unix_nanos`; a symbolic link's own
// times, never those of what it points to.
Error SetFileTimes(const std::string& path, int64_t unix_nanos);

Result<std::string> ReadWholeFile(const std::string& path);

// Reads up to `len` bytes of `file` from `offset` without moving the file's
// own position; 0 bytes with ErrEOF at the end.
Result<int64_t> ReadAt(NativeFile file, int64_t offset, char* buf, int64_t len);

// An open file descriptor, closed when the object goes.
class File : public Reader {
 public:
  File() = default;
  explicit File(NativeFile handle) : fd_(handle) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)Close(); }  // a destructor has no one to tell

  // `flags` are OpenFlags.
  static Result<File> Open(const std::string& path, int flags, FileMode mode = 0666);
  static Result<File> OpenRead(const std::string& path);
  // Opens for reading, failing when the path's last element is a symbolic link.
  static Result<File> OpenReadNoFollow(const std::string& path);

  bool IsOpen() const { return fd_ != -1; }
  NativeFile handle() const { return fd_; }
  NativeFile release() {
    NativeFile fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Reads up to `len` bytes; 0 bytes with ErrEOF at the end.
  Result<int64_t> Read(char* buf, int64_t len) override;
  // Writes all `len` bytes or returns the error.
  Result<int64_t> Write(const char* buf, int64_t len);
  // whence: 0 start, 1 current, 2 end.
  Result<int64_t> Seek(int64_t offset, int whence);
  Result<int64_t> Size() const;
  // Another handle of this open file, sharing its position: it stays valid
  // after this one is closed.
  Result<File> Duplicate() const;
  // What the system holds about the open file; its name is left empty.
  Result<FileInfo> Info() const;
  // Whether `path` still names this open file (it may have been removed or
  // replaced since it was opened).
  bool IsAt(const std::string& path) const;
  Error Truncate(int64_t size);
  // Flushes the file's data and size to the disk.
  Error Sync();
  Error Close();

 private:
  NativeFile fd_ = -1;
};

}  // namespace platform
