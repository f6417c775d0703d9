// Reader of a window of a cached range copy.
#pragma once

#include <memory>
#include <string>

#include "platform/files.h"
#include "vesk/store/vcachefile.h"
#include "ybase/ylog/ylogagent.h"
#include "ybase/yutil/byterange.h"

namespace vesk {

// Its file closes with it when Close was not called.
class VRangeLocalFile final : public VCacheFile {
 public:
  // Positions are offsets in the copy's file; `endPos` is one past the window.
  VRangeLocalFile(std::string fullFilename, platform::File f, int64_t startPos, int64_t endPos, int64_t contentLength,
                  ybase::ylog::YLogAgent log);

  platform::Error Close() override;
  std::string GetFullName() const override { return fullFilename; }
  VCacheFileIOCtrlResult IOCtrl(const std::string& op, const VCacheFileValue& arg = {}) override;
  // The window's length; it does not shrink while reading.
  platform::Result<int64_t> Len() override;
  platform::Result<int64_t> Read(char* buf, int64_t len) override;
  platform::Result<int64_t> Seek(int64_t offset, int whence) override;
  platform::Result<int64_t> Write(const char* buf, int64_t len) override;
  std::optional<FileWindow> LocalWindow() override;
  platform::Error Advance(int64_t n) override;

 private:
  std::string fullFilename;
  platform::File f;
  int64_t startPos;
  int64_t endPos;
  int64_t curPos;
  int64_t contentLength;  // total length of the resource
  ybase::ylog::YLogAgent log;
};

// Opens the range copy `info` in `copyDir` for the bytes `range` names. A
// window that does not lie inside the file is refused (V_UNKOWN) rather than
// served short or with bytes from the wrong offsets.
platform::Result<std::unique_ptr<VRangeLocalFile>> CreateVRangeLocalFile(const std::string& copyDir,
                                                                         const VCFileInfo& info,
                                                                         const ybase::yutil::ByteRange& range,
                                                                         const ybase::ylog::YLogAgent& log);

}  // namespace vesk
