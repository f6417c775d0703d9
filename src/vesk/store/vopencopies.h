// Descriptors of recently served copies, kept open so that a hit on one
// costs no open and no close.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"

namespace vesk {

class VOpenCopies {
 public:
  // An open copy: its descriptor, shared by all who opened it (reads and
  // sends name their offsets, so nobody moves another's position), and what
  // the system held about the file at this open.
  struct Opened {
    std::shared_ptr<const platform::File> file;
    platform::FileInfo info;
  };

  // Keeps up to `capacity` descriptors. A removed copy's disk space comes
  // back only once its descriptor closes: whoever removes or replaces a copy
  // lets go of it, and the cleaner lets go of those removed by anyone else.
  explicit VOpenCopies(size_t capacity) : capacity(capacity) {}

  // Opens `path`, refusing a symbolic link, or takes its kept descriptor.
  // A kept descriptor serves only while its file still has a name: removing
  // a copy, or publishing a new one over it, unlinks the old file, which is
  // then let go and `path` opened afresh.
  platform::Result<Opened> Open(const std::string& path);
  // Lets go of the kept descriptor of `path`, so that the disk space of a
  // removed copy comes back once its last reader is done.
  void Forget(const std::string& path);
  // Lets go of every kept descriptor whose file has lost its name.
  void ForgetRemoved();

 private:
  struct Kept {
    std::string path;
    std::shared_ptr<const platform::File> file;
  };
  std::vector<Kept>::iterator find(const std::string& path);  // with `mu` held
  std::shared_ptr<const platform::File> take(const std::string& path);
  void keep(const std::string& path, std::shared_ptr<const platform::File> file);

  const size_t capacity;
  std::mutex mu;
  std::vector<Kept> kept;  // the most recently used last
};

}  // namespace vesk
