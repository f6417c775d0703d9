// The tee: a body fetched from the target host and written into the disk
// cache chunk by chunk while its owner reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vesk/store/vcachefile.h"
#include "vesk/store/vcachefilewriter.h"
#include "vesk/store/vhttpcachefile.h"
#include "vesk/store/vstoreenv.h"
#include "ybase/ylog/ylogagent.h"

namespace vesk {

// Destroying it without Close settles it the same way: the writer (declared
// last) goes first, then the upstream response.
class VCacheFileWithWriter final : public VCacheFile {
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

// A fetch from the target host checked against its request: the upstream
// body, the writer of its copy when one is written, and where the body lies
// in the resource.
struct VUpstreamFetch {
  std::unique_ptr<VHttpCacheFile> reader;
  std::unique_ptr<VCacheFileWriter> writer;  // none when nothing is cached
  int64_t total = -1;                        // the resource's length, -1 when untold
  int64_t bodyStart = -1;                    // resource offset of the body's first byte
  int64_t skip = 0;                          // body bytes before the requested start
};

// Fetches the requested range of `options.urls` from the environment's
// target host. A 200 or 206 answer gives the fetch, with a writer into the
// cache root when `withCopy` is set, the volume has room for the copy above
// the cleaner's floor and the body holds exactly the resource's bytes from
// its first byte to the end; any other status gives V_NOT_SUPPORT, as does a
// body that does not hold the requested start (the caller then forwards the
// request).
platform::Result<VUpstreamFetch> FetchUpstream(const VStoreEnv& env, const VCacheFileOptions& options, bool withCopy,
                                               const ybase::ylog::YLogAgent& log);

// The tee over a fetch: the body for `urls`, written into the fetch's
// writer when it has one.
std::unique_ptr<VCacheFileWithWriter> CreateCacheFileWithWriter(const std::string& urls, VUpstreamFetch fetch,
                                                                const ybase::ylog::YLogAgent& log);

}  // namespace vesk
