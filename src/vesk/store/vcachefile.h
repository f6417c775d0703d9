// Cache file names and states, and the interface of every cache-file object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/io.h"

namespace vesk {

inline constexpr int VCF_STATE_OK = 0;
inline constexpr int VCF_STATE_DOWNLOADING = 1;
inline constexpr int VCF_STATE_WAITDOWN = 2;

// Named queries of VCacheFile::IOCtrl.
inline constexpr const char* VCF_OP_HIT_MODE = "VCF_OP_HIT_MODE";
inline constexpr const char* VCF_OP_TOTAL_LENGTH = "VCF_OP_TOTAL_LENGTH";
inline constexpr const char* VCF_OP_HTTP_CODE = "VCF_OP_HTTP_CODE";

// One directory entry of a copy directory, read from its name.
struct VCFileInfo {
  std::string name;
  int64_t fileLen = 0;
  int64_t totalLen = 0;
  int64_t startPos = 0;
  int64_t endPos = 0;  // inclusive
  int state = VCF_STATE_OK;
  platform::Error err;  // VCFILE_INFO when the name has the "###" mark but does not parse
};

// The bound of a key's path (its decoded, cleaned path): what one request
// can make the store create (directories, name lengths) stays small. Real
// media paths are far shorter; every name built on a key (cache directory,
// key, copy suffix) stays within the systems' path limits.
inline constexpr size_t kMaxKeyPathBytes = 1024;
inline constexpr size_t kMaxKeyPathElements = 64;

// The cache key of a URL (request URI or absolute URL): `keyPrefix` (the
// first four hex digits of the target host's MD5), a separator, then the
// decoded, cleaned path. Empty when the URL does not parse, its decoded path
// holds a NUL, an element of it holds the copy mark "###" (no request may
// name a copy, nor a directory below such a name), or the path is beyond the
// bound above (such a request is forwarded uncached).
std::string VUrl2Pathfile(std::string_view keyPrefix, std::string_view url);
// The decoded, cleaned path of a URL as a rooted native path (the part of
// its cache key after the prefix and separator); empty as above.
std::string VUrlKeyPath(std::string_view url);

// The copies of the URL whose cache path is `cachePath`, in ascending byte
// order of their names. An unreadable directory gives an empty list.
std::vector<VCFileInfo> VGetVCFileInfos(const std::string& cachePath);

// Parses one entry of a copy directory; nothing when the entry is neither the
// base name itself nor the base name directly followed by "###.".
std::optional<VCFileInfo> parseVCFileInfo(std::string_view baseName, const platform::FileInfo& entry);

// The time the cache store's time rules read. The default is the system's;
// tests pass their own.
class VClock {
 public:
  virtual ~VClock() = default;
  virtual int64_t UnixNanos() const;    // wall-clock time since the Unix epoch
  virtual int64_t SteadyNanos() const;  // monotonic time, for durations
};
const VClock& VSystemClock();

using VCacheFileValue = std::variant<std::monostate, std::string, int64_t>;

struct VCacheFileIOCtrlResult {
  VCacheFileValue value;
  platform::Error err;
};

// An open file and the part of it that is still to be delivered: lets a
// sender copy local bytes with sendfile(2) instead of Read.
struct FileWindow {
  platform::NativeFile fd = -1;
  int64_t offset = 0;     // file offset of the next byte
  int64_t remaining = 0;  // bytes left in the window
};

// A body for a client: read from the disk cache or from the target host.
// The owner calls Close once; a body destroyed without Close settles what it
// holds all the same (a download file, an upstream exchange).
class VCacheFile : public platform::Reader {
 public:
  virtual platform::Error Close() = 0;
  virtual std::string GetFullName() const = 0;
  virtual VCacheFileIOCtrlResult IOCtrl(const std::string& op, const VCacheFileValue& arg = {}) = 0;
  // Body bytes the object will deliver; negative when it cannot tell.
  virtual platform::Result<int64_t> Len() = 0;
  // The end of the body is ErrEOF(), with 0 bytes or with the last bytes.
  platform::Result<int64_t> Read(char* buf, int64_t len) override = 0;
  // whence: 0 start, 1 current, 2 end.
  virtual platform::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual platform::Result<int64_t> Write(const char* buf, int64_t len) = 0;

  // Objects that read a local file expose it so the bytes can go out by
  // sendfile(2) with an explicit offset (the descriptor's own position must
  // not move); others answer nothing. A reader of a file still being
  // written waits for its next bytes first, and answers nothing when it
  // must read them otherwise (see Read). After sending n bytes from the window,
  // the sender calls Advance(n) so that Len, Read and the window continue
  // behind them.
  virtual std::optional<FileWindow> LocalWindow() { return std::nullopt; }
  virtual platform::Error Advance(int64_t n);

  // Reads that wait for the target host give up at `deadline` with a
  // time-out error (platform::ErrTimedOut); local files never wait.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point) {}
};

// IOCtrl's answer as text (empty when it is not text); IOCtrl's error is passed on.
platform::Result<std::string> VCacheFileIOCtrlString(VCacheFile& file, const std::string& op,
                                                     const VCacheFileValue& arg = {});
// IOCtrl's answer as a number (0 when it is not a number); IOCtrl's error is passed on.
platform::Result<int64_t> VCacheFileIOCtrlInt64(VCacheFile& file, const std::string& op,
                                                const VCacheFileValue& arg = {});

}  // namespace vesk
