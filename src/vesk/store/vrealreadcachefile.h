// Reader of the complete cached copy of a resource.
#pragma once

#include <memory>
#include <string>

#include "platform/files.h"
#include "vesk/store/vcachefile.h"
#include "vesk/store/vopencopies.h"
#include "ybase/ylog/ylogagent.h"
#include "ybase/yutil/byterange.h"

namespace vesk {

// A published copy never changes (a new one replaces it under its name), so
// its size is taken once. Its descriptor may be shared with other readers of
// the copy: positions are kept here, reads name their offset and a sender
// that copies from the window moves nothing in the kernel.
class VRealReadCacheFile final : public VCacheFile {
 public:
  VRealReadCacheFile(std::string fullFilename, std::shared_ptr<const platform::File> f,
                     const platform::FileInfo& info, ybase::ylog::YLogAgent log);

  platform::Error Close() override;
  std::string GetFullName() const override { return fullFilename; }
  VCacheFileIOCtrlResult IOCtrl(const std::string& op, const VCacheFileValue& arg = {}) override;
  // Bytes from the read position to the end of the file, or of the requested range.
  platform::Result<int64_t> Len() override;
  platform::Result<int64_t> Read(char* buf, int64_t len) override;
  platform::Result<int64_t> Seek(int64_t offset, int whence) override;
  platform::Result<int64_t> Write(const char* buf, int64_t len) override;
  std::optional<FileWindow> LocalWindow() override;
  platform::Error Advance(int64_t n) override;

  // Makes the reader deliver exactly the bytes `range` names: positions it
  // at the first byte and stops it after the last one. An end beyond the
  // file is the file's end; a suffix longer than the file leaves the reader
  // at 0 and returns the seek's error.
  platform::Error SetRequestRange(const ybase::yutil::ByteRange& range);

  // The file's modification time when it was opened, Unix seconds.
  int64_t ModifiedSecond() const { return modifiedSecond; }

 private:
  std::string fullFilename;
  std::shared_ptr<const platform::File> f;  // null once closed
  ybase::ylog::YLogAgent log;
  int64_t size;           // the file's length
  int64_t modifiedSecond;
  int64_t pos = 0;        // file offset of the next byte
  int64_t limitEnd = -1;  // file offset one past the last byte to deliver; -1: the file's end
};

// Opens the complete copy `fullName` for reading at offset 0.
platform::Result<std::unique_ptr<VRealReadCacheFile>> CreateVRealReadCacheFile(const std::string& fullName,
                                                                               const ybase::ylog::YLogAgent& log);

// The same for a lookup: nothing, and no word in the log, when no regular
// file is at `fullName`. The open (or the kept descriptor of `copies`) is the
// only look at the path, so a hit costs no separate stat.
platform::Result<std::unique_ptr<VRealReadCacheFile>> FindVRealReadCacheFile(const std::string& fullName,
                                                                             VOpenCopies& copies,
                                                                             const ybase::ylog::YLogAgent& log);

}  // namespace vesk
