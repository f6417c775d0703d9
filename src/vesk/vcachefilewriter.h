// Writes a body into the disk cache while it is fetched: into a ".down" file
// first, published under its final name at Close when it is complete.
#pragma once

#include <memory>
#include <string>

#include "platform/files.h"
#include "vesk/vcachefile.h"
#include "ybase/ylog/ylogagent.h"

namespace vesk {

class VCacheFileWriter : public VCacheFile {
 public:
  static constexpr int64_t kStaleDownloadSeconds = 60;
  static constexpr int64_t kSlowWriteNanos = 100000000;  // 100 ms per chunk

  VCacheFileWriter(std::string fullFilename, std::string tempFullname, platform::File f, int64_t rangeStart,
                   int64_t rangeEnd, int64_t totalLen, ybase::ylog::YLogAgent log, const VClock& clock);

  // Publishes the file when exactly the expected bytes were written and
  // flushed to the disk, deletes it otherwise; returns the error of closing
  // the file. Publishing the complete copy removes the range copies of the
  // resource.
  platform::Error Close() override;
  std::string GetFullName() const override { return fullFilename; }
  VCacheFileIOCtrlResult IOCtrl(const std::string& op, const VCacheFileValue& arg = {}) override;
  // The size of the temporary file so far.
  platform::Result<int64_t> Len() override;
  platform::Result<int64_t> Read(char* buf, int64_t len) override;
  platform::Result<int64_t> Seek(int64_t offset, int whence) override;
  // Appends to the temporary file; a chunk slower than 100 ms is reported.
  // After a failed write the file is never published.
  platform::Result<int64_t> Write(const char* buf, int64_t len) override;

 private:
  std::string fullFilename;
  std::string tempFullname;
  platform::File f;
  int64_t bytesWaitWrite;
  bool writeFailed = false;
  int64_t totalLen;
  int64_t rangeStart;
  int64_t rangeEnd;
  ybase::ylog::YLogAgent log;
  const VClock* clock;
};

// A writer for bytes (start, end) of a resource of `total` bytes (range
// convention: -1 absent, (-1, n) the last n bytes) whose complete copy is
// `fullName`. The range always runs to the resource's last byte. Refused
// (V_UNKOWN) when the total is unknown or the start lies outside the
// resource, or while a download of the same range touched its ".down" file
// within the last 60 seconds.
platform::Result<std::unique_ptr<VCacheFileWriter>> CreateVCacheFileWriter(const std::string& fullName, int64_t start,
                                                                           int64_t end, int64_t total,
                                                                           const ybase::ylog::YLogAgent& log,
                                                                           const VClock& clock = VSystemClock());

// Removes a ".down" file unless a fill of this process writes it (a file
// left by an earlier run); false when it belongs to a running fill.
bool RemoveAbandonedDownload(const std::string& path);

}  // namespace vesk
