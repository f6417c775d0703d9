// The tee: a body fetched from the target host and written into the disk
// cache chunk by chunk while its owner reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vesk/vcachefile.h"
#include "vesk/vhttpcachefile.h"
#include "ybase/ylog/ylogagent.h"

namespace vesk {

// Free bytes of the volume holding a path, -1 when unknown.
using DiskFreeSource = std::function<int64_t(const std::string& path)>;
// Where the tee reads the cache volume's free space; yutil::GetDiskFree
// unless replaced.
void SetDiskFreeSource(DiskFreeSource source);

class VCacheFileWithWriter : public VCacheFile {
 public:
  // `skipBytes` body bytes precede the requested start: they go to the
  // writer but not to the owner.
  VCacheFileWithWriter(std::string fullFilename, std::unique_ptr<VCacheFile> fileReader,
                       std::unique_ptr<VCacheFile> fileWriter, int64_t contentLength, int64_t skipBytes,
                       ybase::ylog::YLogAgent log);

  // Settles the cache file first, then ends the upstream response.
  platform::Error Close() override;
  std::string GetFullName() const override { return fullFilename; }
  VCacheFileIOCtrlResult IOCtrl(const std::string& op, const VCacheFileValue& arg = {}) override;
  // Bytes delivered from the requested start to the end of the upstream body.
  platform::Result<int64_t> Len() override;
  // Every chunk read goes to the writer in the same call; a failed write
  // drops the cache file at once and the reading goes on.
  platform::Result<int64_t> Read(char* buf, int64_t len) override;
  platform::Result<int64_t> Seek(int64_t offset, int whence) override;
  platform::Result<int64_t> Write(const char* buf, int64_t len) override;
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override;

 private:
  void writeCopy(const char* buf, int64_t len);

  std::string fullFilename;
  std::unique_ptr<VCacheFile> fileReader;
  std::unique_ptr<VCacheFile> fileWriter;
  int64_t contentLength;  // total length of the resource
  int64_t skipBytes;
  int64_t skipLeft;  // skipped bytes not read yet
  ybase::ylog::YLogAgent log;
};

// Fetches the requested range of `options.urls` from the target host. A 200
// or 206 answer gives a tee, with a writer when the volume has room for the
// copy above the cleaner's floor and the body holds exactly the resource's
// bytes from its first byte to the end; any
// other status gives V_NOT_SUPPORT, as does a body that does not hold the
// requested start (the caller then forwards the request).
platform::Result<std::unique_ptr<VCacheFileWithWriter>> CreateCacheFileWithWriter(const VCacheFileOptions& options,
                                                                                  const ybase::ylog::YLogAgent& log);

}  // namespace vesk
