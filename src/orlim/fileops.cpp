/*
 * Thin wrappers over the platform layer: an inverted missing-path test, and a removal that logs
 * either outcome before handing the error back.
 */
#include "orlim/fileops.h"

#include "orlim/stdlogger.h"
#include "platform/files.h"

namespace orlim {

bool fileExists(const std::string& filename) {
  return !platform::PathMissing(filename);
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
