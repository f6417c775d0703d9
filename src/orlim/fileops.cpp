#include "orlim/fileops.h"

#include <sys/stat.h>

#include <cerrno>

#include "orlim/stdlogger.h"
#include "platform/files.h"

namespace orlim {

bool fileExists(const std::string& filename) {
  struct stat st {};
  return ::stat(filename.c_str(), &st) == 0 || errno != ENOENT;
}

platform::Error deleteFile(const std::string& path) {
  platform::Error err = platform::RemoveFile(path);
  if (err) {
    logger().Printf("deleteFile failed: %s", err.Text());
  } else {
    logger().Printf("deleteFile success: %s", path);
  }
  return err;
}

}  // namespace orlim
