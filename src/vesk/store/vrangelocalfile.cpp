/*
 * Serves one byte window out of a file that holds part of a resource. The factory turns a range
 * given in resource offsets into file offsets, checks them against the file's length and puts the
 * descriptor at the window's first byte. From then on curPos and the descriptor's own position
 * must agree: Read and Advance move both, while LocalWindow hands out the descriptor with curPos
 * and moves neither.
 */
#include "vesk/store/vrangelocalfile.h"

#include <algorithm>
#include <cerrno>

#include "platform/paths.h"
#include "vesk/verrors/verrors.h"
#include "ybase/yerror/yerror.h"

namespace vesk {

VRangeLocalFile::VRangeLocalFile(std::string fullFilename, platform::File f, int64_t startPos, int64_t endPos,
                                 int64_t contentLength, ybase::ylog::YLogAgent log)
    : fullFilename(std::move(fullFilename)),
      f(std::move(f)),
      startPos(startPos),
      endPos(endPos),
      curPos(startPos),
      contentLength(contentLength),
      log(std::move(log)) {}

platform::Result<std::unique_ptr<VRangeLocalFile>> CreateVRangeLocalFile(const std::string& copyDir,
                                                                         const VCFileInfo& info,
                                                                         const ybase::yutil::ByteRange& range,
                                                                         const ybase::ylog::YLogAgent& log) {
  log.Print("CreateVRangeLocalFile file:%s\n", info.name);
  const std::string fullFilename = platform::JoinPath(copyDir, info.name);
  auto opened = platform::File::OpenReadNoFollow(fullFilename);
  if (opened.err) return {nullptr, opened.err};

  // The window in file offsets: the copy holds the resource's bytes from startPos on.
  const ybase::yutil::ByteWindow window = range.Resolve(info.totalLen);
  int64_t windowStart = 0;
  int64_t windowEnd = 0;
  // For a copy of bytes 1000-1999 of 5000, a request for 1200-1299 becomes 200 to 300 in the file.
  // A start at 900 gives -100 and an end at 2099 gives 1100, beyond the 1000 bytes held, so both
  // are refused.
  if (window.start > window.end || __builtin_sub_overflow(window.start, info.startPos, &windowStart) ||
      __builtin_sub_overflow(window.end, info.startPos, &windowEnd) || windowStart < 0 || windowEnd > info.fileLen) {
    return {nullptr, verrors::UNKOWN};
  }
  // Read passes no offset, so the descriptor itself must stand where curPos starts.
  if (windowStart != 0) {
    if (auto moved = opened.value.Seek(windowStart, 0); moved.err) return {nullptr, moved.err};
  }
  return {std::make_unique<VRangeLocalFile>(fullFilename, std::move(opened.value), windowStart, windowEnd,
                                            info.totalLen, log),
          {}};
}

platform::Error VRangeLocalFile::Close() {
  if (!f.IsOpen()) return platform::ErrnoError(EINVAL);
  platform::Error err = f.Close();
  log.Print("VRangeLocalFile Close:%s\n", fullFilename);
  return err;
}

VCacheFileIOCtrlResult VRangeLocalFile::IOCtrl(const std::string& op, const VCacheFileValue&) {
  if (op == VCF_OP_TOTAL_LENGTH) return {contentLength, {}};
  if (op == VCF_OP_HIT_MODE) return {std::string("hit"), {}};
  return {std::monostate(), verrors::NOT_SUPPORT};
}

platform::Result<int64_t> VRangeLocalFile::Len() { return {endPos - startPos, {}}; }

platform::Result<int64_t> VRangeLocalFile::Read(char* buf, int64_t len) {
  if (curPos >= endPos) return {0, platform::ErrEOF()};
  // Cut to the rest of the window, as the file may go on behind it: at 290 of a window ending at
  // 300, a request for 64 bytes reads 10.
  auto r = f.Read(buf, std::min(len, endPos - curPos));
  if (r.value > 0) curPos += r.value;
  return r;
}

platform::Result<int64_t> VRangeLocalFile::Seek(int64_t, int) { return {-1, verrors::NOT_SUPPORT}; }

platform::Result<int64_t> VRangeLocalFile::Write(const char*, int64_t) { return {-1, verrors::NOT_SUPPORT}; }

std::optional<FileWindow> VRangeLocalFile::LocalWindow() {
  if (!f.IsOpen()) return std::nullopt;
  return FileWindow{f.handle(), curPos, endPos - curPos};
}

platform::Error VRangeLocalFile::Advance(int64_t n) {
  // Stepping exactly to endPos is allowed and makes the next Read report the end.
  if (n < 0 || n > endPos - curPos) return ybase::yerror::INVALID_ARGS;
  auto r = f.Seek(n, 1);
  if (r.err) return r.err;
  // Moved only after the seek succeeded, so that a failed one does not set curPos apart from the
  // descriptor.
  curPos += n;
  return {};
}

}  // namespace vesk
