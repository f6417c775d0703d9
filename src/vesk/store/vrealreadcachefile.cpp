/*
 * Reads a complete copy through a descriptor that several readers may hold at once. Each reader
 * passes its own pos to the read, so the descriptor's position plays no part. Readers come from a
 * fresh open or from the descriptors VOpenCopies keeps, and both ways end in readerOf.
 * SetRequestRange may then narrow a reader by setting limitEnd, which Read and Len obey, and
 * LocalWindow through Len.
 */
#include "vesk/store/vrealreadcachefile.h"

#include <algorithm>
#include <cerrno>

#include "vesk/verrors/verrors.h"

namespace vesk {

VRealReadCacheFile::VRealReadCacheFile(std::string fullFilename, std::shared_ptr<const platform::File> f,
                                       const platform::FileInfo& info, ybase::ylog::YLogAgent log)
    : fullFilename(std::move(fullFilename)),
      f(std::move(f)),
      log(std::move(log)),
      size(info.size),
      modifiedSecond(info.mtime_sec) {}

namespace {

platform::Result<std::unique_ptr<VRealReadCacheFile>> readerOf(const std::string& fullName,
                                                               std::shared_ptr<const platform::File> f,
                                                               const platform::FileInfo& info,
                                                               const ybase::ylog::YLogAgent& log) {
  // A directory can be opened for reading too, so a successful open does not rule one out.
  if (info.is_dir) return {nullptr, platform::ErrnoError("open " + fullName, EISDIR)};
  return {std::make_unique<VRealReadCacheFile>(fullName, std::move(f), info, log), {}};
}

}  // namespace

platform::Result<std::unique_ptr<VRealReadCacheFile>> CreateVRealReadCacheFile(const std::string& fullName,
                                                                               const ybase::ylog::YLogAgent& log) {
  log.Print("CreateVRealReadCacheFile file:%s\n", fullName);
  auto opened = platform::File::OpenReadNoFollow(fullName);
  if (opened.err) return {nullptr, opened.err};
  // Asked of the open file rather than the path, so size and time belong to the bytes being read
  // even if the name is replaced meanwhile.
  const auto info = opened.value.Info();
  if (info.err) return {nullptr, info.err};
  return readerOf(fullName, std::make_shared<const platform::File>(std::move(opened.value)), info.value, log);
}

platform::Result<std::unique_ptr<VRealReadCacheFile>> FindVRealReadCacheFile(const std::string& fullName,
                                                                             VOpenCopies& copies,
                                                                             const ybase::ylog::YLogAgent& log) {
  auto opened = copies.Open(fullName);
  if (opened.err) {
    // A regular file that does not open is reported as before; anything
    // else (nothing there, a directory) is simply no copy.
    const auto st = platform::StatFile(fullName);
    // A miss is a null reader without an error: callers must test the value as well as err.
    if (st.err || st.value.is_dir) return {nullptr, {}};
    return CreateVRealReadCacheFile(fullName, log);
  }
  // Tested before readerOf, which would turn this miss into EISDIR.
  if (opened.value.info.is_dir) return {nullptr, {}};
  log.Print("CreateVRealReadCacheFile file:%s\n", fullName);
  return readerOf(fullName, std::move(opened.value.file), opened.value.info, log);
}

// The descriptor closes with its last holder; a read-only one has nothing
// to report when it does.
platform::Error VRealReadCacheFile::Close() {
  if (!f) return platform::ErrnoError(EINVAL);
  f.reset();
  log.Print("VRealReadCacheFile Close:%s\n", fullFilename);
  return {};
}

VCacheFileIOCtrlResult VRealReadCacheFile::IOCtrl(const std::string& op, const VCacheFileValue&) {
  if (op == VCF_OP_HIT_MODE) return {std::string("hit"), {}};
  if (op == VCF_OP_TOTAL_LENGTH) return {size, {}};
  return {std::monostate(), verrors::NOT_SUPPORT};
}

platform::Result<int64_t> VRealReadCacheFile::Len() {
  // With 1000 bytes, a limit of 300 and pos at 200, this gives 100. Seek may put pos past the end,
  // and then the result is negative.
  const int64_t end = limitEnd >= 0 ? std::min(size, limitEnd) : size;
  return {end - pos, {}};
}

platform::Result<int64_t> VRealReadCacheFile::Read(char* buf, int64_t len) {
  if (limitEnd >= 0) {
    if (pos >= limitEnd) return {0, platform::ErrEOF()};
    len = std::min(len, limitEnd - pos);
  }
  if (!f) return {0, platform::ErrnoError(EBADF)};
  auto r = platform::ReadAt(f->handle(), pos, buf, len);
  if (r.value > 0) pos += r.value;
  return r;
}

platform::Result<int64_t> VRealReadCacheFile::Seek(int64_t offset, int whence) {
  // The end for whence 2 is the file's, not limitEnd. An unknown whence also lands on size here,
  // but the next line rejects it before pos changes.
  const int64_t base = whence == 0 ? 0 : whence == 1 ? pos : size;
  if ((whence != 0 && whence != 1 && whence != 2) || base + offset < 0) return {-1, platform::ErrnoError(EINVAL)};
  pos = base + offset;
  return {pos, {}};
}

platform::Result<int64_t> VRealReadCacheFile::Write(const char*, int64_t) { return {-1, verrors::NOT_SUPPORT}; }

std::optional<FileWindow> VRealReadCacheFile::LocalWindow() {
  if (!f) return std::nullopt;
  // A position past the end becomes an empty window instead of a negative length.
  return FileWindow{f->handle(), pos, std::max<int64_t>(Len().value, 0)};
}

platform::Error VRealReadCacheFile::Advance(int64_t n) { return Seek(n, 1).err; }

// Call it once, on a fresh reader: a range from 0 does not rewind pos, and one reaching the file's
// end does not clear an earlier limit. For bytes 200-299 of 1000 it sets limitEnd to 300 and pos
// to 200.
platform::Error VRealReadCacheFile::SetRequestRange(const ybase::yutil::ByteRange& range) {
  const ybase::yutil::ByteWindow window = range.Resolve(size);
  if (window.end < size) limitEnd = window.end;
  if (window.start == 0) return {};
  return Seek(window.start, 0).err;
}

}  // namespace vesk
