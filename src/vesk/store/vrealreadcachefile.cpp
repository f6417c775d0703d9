#include "vesk/store/vrealreadcachefile.h"

#include <algorithm>
#include <cerrno>

#include "vesk/verrors/verrors.h"

namespace vesk {

VRealReadCacheFile::VRealReadCacheFile(std::string fullFilename, platform::File f, ybase::ylog::YLogAgent log)
    : fullFilename(std::move(fullFilename)), f(std::move(f)), log(std::move(log)) {}

platform::Result<std::unique_ptr<VRealReadCacheFile>> CreateVRealReadCacheFile(const std::string& fullName,
                                                                               const ybase::ylog::YLogAgent& log) {
  log.Print("CreateVRealReadCacheFile file:%s\n", fullName);
  auto opened = platform::File::OpenReadNoFollow(fullName);
  if (opened.err) return {nullptr, opened.err};
  return {std::make_unique<VRealReadCacheFile>(fullName, std::move(opened.value), log), {}};
}

platform::Error VRealReadCacheFile::Close() {
  if (!f.IsOpen()) return platform::ErrnoError(EINVAL);
  platform::Error err = f.Close();
  log.Print("VRealReadCacheFile Close:%s\n", fullFilename);
  return err;
}

VCacheFileIOCtrlResult VRealReadCacheFile::IOCtrl(const std::string& op, const VCacheFileValue&) {
  if (op == VCF_OP_HIT_MODE) return {std::string("hit"), {}};
  if (op == VCF_OP_TOTAL_LENGTH) {
    auto size = f.Size();
    return {size.value, size.err};
  }
  return {std::monostate(), verrors::NOT_SUPPORT};
}

platform::Result<int64_t> VRealReadCacheFile::Len() {
  auto size = f.Size();
  if (size.err) return {-1, size.err};
  const int64_t end = limitEnd >= 0 ? std::min(size.value, limitEnd) : size.value;
  return {end - pos, {}};
}

platform::Result<int64_t> VRealReadCacheFile::Read(char* buf, int64_t len) {
  if (limitEnd >= 0) {
    if (pos >= limitEnd) return {0, platform::ErrEOF()};
    len = std::min(len, limitEnd - pos);
  }
  auto r = f.Read(buf, len);
  if (r.value > 0) pos += r.value;
  return r;
}

platform::Result<int64_t> VRealReadCacheFile::Seek(int64_t offset, int whence) {
  auto r = f.Seek(offset, whence);
  if (!r.err) pos = r.value;
  return r;
}

platform::Result<int64_t> VRealReadCacheFile::Write(const char*, int64_t) { return {-1, verrors::NOT_SUPPORT}; }

std::optional<FileWindow> VRealReadCacheFile::LocalWindow() {
  if (!f.IsOpen()) return std::nullopt;
  auto len = Len();
  if (len.err) return std::nullopt;
  return FileWindow{f.handle(), pos, std::max<int64_t>(len.value, 0)};
}

platform::Error VRealReadCacheFile::Advance(int64_t n) { return Seek(n, 1).err; }

platform::Error VRealReadCacheFile::SetRequestRange(const ybase::yutil::ByteRange& range) {
  auto size = f.Size();
  if (size.err) return size.err;
  const ybase::yutil::ByteWindow window = range.Resolve(size.value);
  if (window.end < size.value) limitEnd = window.end;
  if (window.start == 0) return {};
  return Seek(window.start, 0).err;
}

}  // namespace vesk
