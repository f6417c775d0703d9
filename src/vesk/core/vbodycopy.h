// Copying a body from a stream to where it goes, in chunks, with one rule
// for how a copy ends.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/error.h"
#include "platform/http_server.h"
#include "platform/io.h"
#include "vesk/store/vcachefile.h"

namespace vesk {

// The chunk size of every body copy: eight memory pages.
int64_t VCF_READ_BUFFER_LEN();

// Where a copied body goes.
class VBodySink {
 public:
  virtual ~VBodySink() = default;
  // Takes the bytes; fails when the receiver is gone.
  virtual platform::Result<int64_t> Write(const char* buf, int64_t len) = 0;
  // Sends `len` bytes of the open file `fd` from `offset`; asked only by a
  // copy from a body that exposes a local file window.
  virtual platform::Result<int64_t> SendFile(platform::NativeFile fd, int64_t offset, int64_t len);
};

// An answer's body.
class VResponseSink final : public VBodySink {
 public:
  explicit VResponseSink(platform::ResponseWriter& w) : w(w) {}
  platform::Result<int64_t> Write(const char* buf, int64_t len) override { return w.Write(buf, len); }
  platform::Result<int64_t> SendFile(platform::NativeFile fd, int64_t offset, int64_t len) override {
    return w.SendFile(fd, offset, len);
  }

 private:
  platform::ResponseWriter& w;
};

// Takes every byte and keeps none: for copies that are read for the cache's
// sake or only counted.
VBodySink& VDiscardSink();

struct VBodyCopyOptions {
  int64_t limit = -1;  // most bytes to copy; -1 for all of the stream
  // Asked before each read; false stops the copy.
  std::function<bool()> proceed;
  // Each chunk read (more than 0 bytes), before the sink gets it.
  std::function<void(int64_t n)> onChunk;
};

struct [[nodiscard]] VBodyCopyResult {
  enum class End {
    kEndOfStream,  // the stream ended; its last bytes, if it came with some, went to the sink first
    kReadError,    // the source failed (err)
    kWriteError,   // the sink failed (err); the chunk counts as read, not as sent
    kZeroRead,     // a read gave no byte and no error: taken as the end of what will come
    kStopped,      // proceed said stop
    kLimit,        // `limit` bytes were copied
  };
  End end = End::kEndOfStream;
  int64_t read = 0;  // bytes taken from the source
  int64_t sent = 0;  // bytes the sink took
  platform::Error err;
};

// Copies `from` to `to` in chunks of VCF_READ_BUFFER_LEN bytes.
VBodyCopyResult VCopyBody(platform::Reader& from, VBodySink& to, const VBodyCopyOptions& options = {});
// The same for a cache body: the bytes of a local file window go out by the
// sink's SendFile (the window then advances past them), others by Read.
VBodyCopyResult VCopyBody(VCacheFile& from, VBodySink& to, const VBodyCopyOptions& options = {});

}  // namespace vesk
