// Writes a body into the disk cache while it is fetched: into a ".down" file
// first, published under its final name at Close when it is complete.
#pragma once

#include <memory>
#include <string>

#include "platform/files.h"
#include "vesk/store/vcachefile.h"
#include "vesk/store/vstoreenv.h"
#include "ybase/ylog/ylogagent.h"
#include "ybase/yutil/byterange.h"

namespace vesk {

class VCacheFileWriter final : public VCacheFile {
 public:
  static constexpr int64_t kStaleDownloadSeconds = 60;
  static constexpr int64_t kSlowWriteNanos = 100000000;  // 100 ms per chunk

  VCacheFileWriter(std::string fullFilename, std::string tempFullname, platform::File f, int64_t rangeStart,
                   int64_t rangeEnd, int64_t totalLen, ybase::ylog::YLogAgent log, const VStoreEnv& env);
  // Settles the file as Close does when Close was not called: no ".down"
  // file outlives its writer.
  ~VCacheFileWriter() override;

  // Publishes the file when exactly the expected bytes were written and
  // flushed to the disk and the file holds just them, deletes it otherwise;
  // returns the error of closing the file. Publishing the complete copy
  // removes the range copies of the resource.
  platform::Error Close() override;
  std::string GetFullName() const override { return fullFilename; }
  VCacheFileIOCtrlResult IOCtrl(const std::string& op, const VCacheFileValue& arg = {}) override;
  // The size of the temporary file so far.
  platform::Result<int64_t> Len() override;
  platform::Result<int64_t> Read(char* buf, int64_t len) override;
  platform::Result<int64_t> Seek(int64_t offset, int whence) override;
  // Appends to the temporary file; a chunk slower than 100 ms is reported.
  // After a failed write, or once the file no longer holds exactly the bytes
  // written (another process cut or grew it), the file is never published.
  platform::Result<int64_t> Write(const char* buf, int64_t len) override;

  // The ".down" file being written.
  const std::string& TempName() const { return tempFullname; }
  // Another handle of the file being written, for positioned reads; it stays
  // valid, and keeps the file's bytes, after Close.
  platform::Result<platform::File> ShareFile() const;
  // The name the copy was published under by Close; empty before, or when
  // nothing was published.
  const std::string& PublishedName() const { return publishedName; }

 private:
  // Gives the download file the final name `name`; false when it could not
  // (the download file is then deleted).
  bool publish(const std::string& name);
  // Flushes the file's bytes to the disk; a failure keeps it unpublished.
  void sync();
  // Whether the file's size is the number of bytes written to it.
  bool holdsWrittenBytes() const;

  std::string fullFilename;
  std::string tempFullname;
  std::string publishedName;
  platform::File f;
  int64_t bytesWaitWrite;
  bool writeFailed = false;
  int64_t totalLen;
  int64_t rangeStart;
  int64_t rangeEnd;
  ybase::ylog::YLogAgent log;
  const VClock* clock;
  VStoreReports* reports;
  VUseRecorder* uses;
  std::shared_ptr<VOpenCopies> openCopies;
};

// A writer for the bytes of a resource of `total` bytes from the first byte
// `range` names to the resource's last byte, whose complete copy is
// `fullName`, under the environment's clock and reports. Refused (V_UNKOWN)
// when the total is unknown or the first byte lies outside the resource, or
// while a download of the same bytes touched its ".down" file within the last
// 60 seconds.
platform::Result<std::unique_ptr<VCacheFileWriter>> CreateVCacheFileWriter(const VStoreEnv& env,
                                                                           const std::string& fullName,
                                                                           const ybase::yutil::ByteRange& range,
                                                                           int64_t total,
                                                                           const ybase::ylog::YLogAgent& log);

// Removes a ".down" file unless a fill of this process writes it (a file
// left by an earlier run); false when it belongs to a running fill.
bool RemoveAbandonedDownload(const std::string& path);

}  // namespace vesk
