#include "vesk/vcachefilewriter.h"

#include <cerrno>

#include <fmt/printf.h>

#include "platform/paths.h"
#include "vesk/vdisklrumgr.h"
#include "vesk/verrors/verrors.h"
#include "vesk/vreportmgr.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

VCacheFileWriter::VCacheFileWriter(std::string fullFilename, std::string tempFullname, platform::File f,
                                   int64_t rangeStart, int64_t rangeEnd, int64_t totalLen, ybase::ylog::YLogAgent log,
                                   const VClock& clock)
    : fullFilename(std::move(fullFilename)),
      tempFullname(std::move(tempFullname)),
      f(std::move(f)),
      bytesWaitWrite(rangeEnd - rangeStart + 1),
      totalLen(totalLen),
      rangeStart(rangeStart),
      rangeEnd(rangeEnd),
      log(std::move(log)),
      clock(&clock) {}

platform::Result<std::unique_ptr<VCacheFileWriter>> CreateVCacheFileWriter(const std::string& fullName, int64_t start,
                                                                           int64_t end, int64_t total,
                                                                           const ybase::ylog::YLogAgent& log,
                                                                           const VClock& clock) {
  log.Print("CreateVCacheFileWriter file:%s\n", fullName);
  ybase::yutil::FixHttpRange(start, end, total);
  if (start == -1 || end == -1) {
    start = 0;
    end = total - 1;
  }
  // An unknown or zero total leaves no last byte; a start outside the
  // resource would publish a copy of bytes it does not have.
  if (end < 0 || start < 0 || start > end) {
    log.ErrorPrint("CreateVCacheFileWriter size %s,%d-%d/%d\n", fullName, start, end, total);
    return {nullptr, verrors::UNKOWN};
  }
  platform::MakeDirAll(platform::SplitPath(fullName).first, 0777);

  const std::string tempFullname = fmt::sprintf("%s###.%d.%d.%d.down", fullName, start, end, total);
  if (auto existing = platform::StatFile(tempFullname); !existing.err) {
    const int64_t now = clock.UnixNanos() / 1000000000;
    const int64_t modified = existing.value.mtime_sec;
    if (now - modified > VCacheFileWriter::kStaleDownloadSeconds || modified > now) {
      log.Print("remove pre download file:%s\n", tempFullname);
      platform::RemoveFile(tempFullname);
    } else {
      log.Print("maybe in download file:%s\n", tempFullname);
      return {nullptr, verrors::UNKOWN};
    }
  }
  // Created exclusively: of two downloads that start at once only one writes
  // the file (both truncating it would leave holes in the other's bytes).
  auto created = platform::File::Open(tempFullname, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive, 0666);
  if (created.err) {
    if (!platform::PathExists(tempFullname)) return {nullptr, created.err};
    log.Print("maybe in download file:%s\n", tempFullname);
    return {nullptr, verrors::UNKOWN};
  }
  return {std::make_unique<VCacheFileWriter>(fullName, tempFullname, std::move(created.value), start, end, total, log,
                                             clock),
          {}};
}

platform::Result<int64_t> VCacheFileWriter::Write(const char* buf, int64_t len) {
  const int64_t started = clock->SteadyNanos();
  auto r = f.Write(buf, len);
  const int64_t took = clock->SteadyNanos() - started;
  if (r.value > 0) {
    bytesWaitWrite -= r.value;
    if (took > kSlowWriteNanos) reportMgr().ReportDiskSlow(fullFilename);
  }
  return r;
}

platform::Error VCacheFileWriter::Close() {
  log.Print("VCacheFileWriter Close:%s\n", fullFilename);
  // Settled already: the temporary file is gone or published.
  if (!f.IsOpen()) return platform::ErrnoError(EINVAL);
  // A download idle for longer than the stale limit may have lost its
  // temporary name to a newer download of the same range: that file is the
  // newer writer's to settle, never this one's to publish or delete.
  const bool ownsName = f.IsAt(tempFullname);
  platform::Error err = f.Close();
  if (!ownsName) {
    log.ErrorPrint("VCacheFileWriter Close,:%s, taken over by another download\n", tempFullname);
  } else if (bytesWaitWrite < 0) {
    platform::RemoveFile(tempFullname);
    log.ErrorPrint("VCacheFileWriter Close,:%s, remove -1\n", tempFullname);
  } else if (bytesWaitWrite > 0) {
    platform::RemoveFile(tempFullname);
    log.Print("%s, remove, cache not complete\n",
              fmt::sprintf("%s###%d.%d.%d.wait", fullFilename, rangeStart, rangeEnd, totalLen));
  } else if (totalLen == rangeEnd - rangeStart + 1) {
    platform::RenameFile(tempFullname, fullFilename);
    diskLRUMgr().AccessFile(fullFilename);
    log.Print("%s, cache total file ok \n", fullFilename);
  } else {
    const std::string okName = fmt::sprintf("%s###.%d.%d.%d.ok", fullFilename, rangeStart, rangeEnd, totalLen);
    platform::RenameFile(tempFullname, okName);
    diskLRUMgr().AccessFile(okName);
    log.Print("%s, cache range ok \n", fmt::sprintf("%s###%d.%d.%d.ok", fullFilename, rangeStart, rangeEnd, totalLen));
  }
  return err;
}

VCacheFileIOCtrlResult VCacheFileWriter::IOCtrl(const std::string&, const VCacheFileValue&) { return {}; }

platform::Result<int64_t> VCacheFileWriter::Len() {
  auto size = f.Size();
  if (size.err) return {-1, size.err};
  return size;
}

platform::Result<int64_t> VCacheFileWriter::Read(char* buf, int64_t len) { return f.Read(buf, len); }

platform::Result<int64_t> VCacheFileWriter::Seek(int64_t offset, int whence) { return f.Seek(offset, whence); }

}  // namespace vesk
