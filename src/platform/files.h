// Files and directories.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace platform {

struct FileInfo {
  std::string name;     // the entry's name, without its directory
  bool is_dir = false;
  int64_t size = 0;
  int64_t mtime_sec = 0;  // modification time, Unix seconds
};

// The entries of a directory sorted by name in ascending byte order
// ("." and ".." and symbolic links left out).
Result<std::vector<FileInfo>> ReadDirSorted(const std::string& dir);
Result<FileInfo> StatFile(const std::string& path);
bool PathExists(const std::string& path);

Error MakeDir(const std::string& path, mode_t mode = 0777);
Error MakeDirAll(const std::string& path, mode_t mode = 0777);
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

// An open file descriptor, closed when the object goes.
class File : public Reader {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)Close(); }  // a destructor has no one to tell

  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0666);
  static Result<File> OpenRead(const std::string& path);
  // Opens for reading, failing when the path's last element is a symbolic link.
  static Result<File> OpenReadNoFollow(const std::string& path);

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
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
  // Whether `path` still names this open file (it may have been removed or
  // replaced since it was opened).
  bool IsAt(const std::string& path) const;
  Error Truncate(int64_t size);
  // Flushes the file's data and size to the disk.
  Error Sync();
  Error Close();

 private:
  int fd_ = -1;
};

}  // namespace platform
