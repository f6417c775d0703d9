// The parts of files.h that are the same on every platform.
#include "platform/files.h"

namespace platform {

Result<std::string> ReadWholeFile(const std::string& path) {
  auto opened = File::OpenRead(path);
  if (opened.err) return {{}, opened.err};
  auto data = ReadAll(opened.value);
  if (data.err) return {{}, data.err};
  return data;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();  // the handle is replaced, as in the destructor
    fd_ = other.release();
  }
  return *this;
}

Result<File> File::OpenRead(const std::string& path) { return Open(path, kOpenRead); }

Result<File> File::OpenReadNoFollow(const std::string& path) { return Open(path, kOpenRead | kOpenNoFollow); }

}  // namespace platform
