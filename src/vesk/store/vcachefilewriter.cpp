#include "vesk/store/vcachefilewriter.h"

#include <cerrno>
#include <mutex>
#include <set>

#include <fmt/printf.h>

#include "platform/paths.h"
#include "vesk/store/vopencopies.h"
#include "vesk/verrors/verrors.h"

namespace vesk {

namespace {

// The ".down" files the fills of this process write (cleaned paths; a name
// twice while a newer fill took over an idle one's name).
struct RunningFills {
  std::mutex mu;
  std::multiset<std::string> names;
};

RunningFills& runningFills() {
  // Never destroyed: detached tasks use it until the process ends.
  static auto* const fills = new RunningFills;
  return *fills;
}

void addRunningFill(const std::string& tempFullname) {
  auto& fills = runningFills();
  std::lock_guard lock(fills.mu);
  fills.names.insert(platform::CleanPath(tempFullname));
}

void removeRunningFill(const std::string& tempFullname) {
  auto& fills = runningFills();
  std::lock_guard lock(fills.mu);
  if (auto it = fills.names.find(platform::CleanPath(tempFullname)); it != fills.names.end()) fills.names.erase(it);
}

// The range copies of the resource whose complete copy is `fullFilename`.
void removeRangeCopies(const std::string& fullFilename, const ybase::ylog::YLogAgent& log) {
  const auto [dir, base] = platform::SplitPath(fullFilename);
  const std::string mark = base + "###.";
  for (const auto& entry : platform::ReadDirSorted(dir, mark).value) {
    if (entry.is_dir || !entry.name.ends_with(".ok")) continue;
    // A copy that stays is still a correct copy of its bytes.
    (void)platform::RemoveFile(platform::JoinPath(dir, entry.name));
    log.Print("remove range copy:%s\n", entry.name);
  }
}

// The name of the copy of bytes start to end (inclusive) of a resource of
// `total` bytes, for a start above 0.
std::string rangeCopyName(const std::string& fullFilename, int64_t start, int64_t end, int64_t total) {
  return fmt::sprintf("%s###.%d.%d.%d.ok", fullFilename, start, end, total);
}

// Clears a directory standing at `name`, where a download must put a file (a
// request for a path below that name made it). No cache key leads below a
// name with the copy mark: such a directory goes with all it holds. Any
// other goes only when it is empty, since what it holds are copies of other
// resources; the download is then not cached this time. False when the
// directory stays.
bool clearDirectoryInTheWay(const std::string& name, const ybase::ylog::YLogAgent& log) {
  const auto existing = platform::StatFile(name);
  if (existing.err || !existing.value.is_dir) return true;
  const bool marked = platform::BaseName(name).find("###") != std::string::npos;
  if (marked ? platform::RemoveAll(name) : platform::RemoveDir(name)) {
    log.ErrorPrint("CreateVCacheFileWriter %s is a directory\n", name);
    return false;
  }
  log.Print("remove directory in the way:%s\n", name);
  return true;
}

}  // namespace

bool RemoveAbandonedDownload(const std::string& path) {
  auto& fills = runningFills();
  std::lock_guard lock(fills.mu);
  if (fills.names.contains(platform::CleanPath(path))) return false;
  (void)platform::RemoveFile(path);  // one that stays is found again at the next start
  return true;
}

VCacheFileWriter::VCacheFileWriter(std::string fullFilename, std::string tempFullname, platform::File f,
                                   int64_t rangeStart, int64_t rangeEnd, int64_t totalLen, ybase::ylog::YLogAgent log,
                                   const VStoreEnv& env)
    : fullFilename(std::move(fullFilename)),
      tempFullname(std::move(tempFullname)),
      f(std::move(f)),
      bytesWaitWrite(rangeEnd - rangeStart + 1),
      totalLen(totalLen),
      rangeStart(rangeStart),
      rangeEnd(rangeEnd),
      log(std::move(log)),
      clock(env.clock),
      reports(env.reports),
      uses(env.uses),
      openCopies(env.openCopies) {}

platform::Result<std::unique_ptr<VCacheFileWriter>> CreateVCacheFileWriter(const VStoreEnv& env,
                                                                           const std::string& fullName,
                                                                           const ybase::yutil::ByteRange& range,
                                                                           int64_t total,
                                                                           const ybase::ylog::YLogAgent& log) {
  log.Print("CreateVCacheFileWriter file:%s\n", fullName);
  const ybase::yutil::ByteWindow window = range.ResolveToEnd(total);
  const int64_t start = window.start;
  const int64_t end = window.end - 1;
  // An unknown or zero total leaves no last byte; a start outside the
  // resource would publish a copy of bytes it does not have.
  if (end < 0 || start < 0 || start > end) {
    log.ErrorPrint("CreateVCacheFileWriter size %s,%d-%d/%d\n", fullName, start, end, total);
    return {nullptr, verrors::UNKOWN};
  }
  const std::string tempFullname = fmt::sprintf("%s###.%d.%d.%d.down", fullName, start, end, total);
  // The download writes its file and publishes it: a directory at either name
  // would stop it.
  const std::string publishedName = start == 0 ? fullName : rangeCopyName(fullName, start, end, total);
  if (!clearDirectoryInTheWay(tempFullname, log) || !clearDirectoryInTheWay(publishedName, log)) {
    return {nullptr, verrors::UNKOWN};
  }
  // A directory that cannot be made shows as the open's error below.
  (void)platform::MakeDirAll(platform::SplitPath(fullName).first, 0777);

  if (auto existing = platform::StatFile(tempFullname); !existing.err) {
    const int64_t now = env.clock->UnixNanos() / 1000000000;
    const int64_t modified = existing.value.mtime_sec;
    if (now - modified > VCacheFileWriter::kStaleDownloadSeconds || modified > now) {
      log.Print("remove pre download file:%s\n", tempFullname);
      (void)platform::RemoveFile(tempFullname);  // one that stays makes the exclusive open below fail
    } else {
      log.Print("maybe in download file:%s\n", tempFullname);
      return {nullptr, verrors::UNKOWN};
    }
  }
  // Created exclusively: of two downloads that start at once only one writes
  // the file (both truncating it would leave holes in the other's bytes).
  // Registered before the file exists, so that the cleaner's start-up scan
  // never takes it for a leftover.
  addRunningFill(tempFullname);
  // Appended to, so that a file cut short by another process stays short
  // and shows in its size; readable, so that readers of a fill can share it.
  auto created = platform::File::Open(
      tempFullname,
      platform::kOpenReadWrite | platform::kOpenAppend | platform::kOpenCreate | platform::kOpenExclusive, 0666);
  if (created.err) {
    removeRunningFill(tempFullname);
    if (!platform::PathExists(tempFullname)) return {nullptr, created.err};
    log.Print("maybe in download file:%s\n", tempFullname);
    return {nullptr, verrors::UNKOWN};
  }
  return {std::make_unique<VCacheFileWriter>(fullName, tempFullname, std::move(created.value), start, end, total, log,
                                             env),
          {}};
}

VCacheFileWriter::~VCacheFileWriter() {
  if (f.IsOpen()) (void)Close();  // a destructor has no one to tell; Close logs what went wrong
}

platform::Result<int64_t> VCacheFileWriter::Write(const char* buf, int64_t len) {
  const int64_t started = clock->SteadyNanos();
  auto r = f.Write(buf, len);
  const int64_t took = clock->SteadyNanos() - started;
  if (r.value > 0) {
    bytesWaitWrite -= r.value;
    if (took > kSlowWriteNanos) reports->DiskSlow(fullFilename);
  }
  if (r.err) {
    writeFailed = true;
  } else if (!holdsWrittenBytes()) {
    writeFailed = true;
    return {r.value, platform::Error::New("cache file changed: " + tempFullname)};
  }
  return r;
}

bool VCacheFileWriter::holdsWrittenBytes() const {
  const auto size = f.Size();
  return !size.err && size.value == rangeEnd - rangeStart + 1 - bytesWaitWrite;
}

platform::Result<platform::File> VCacheFileWriter::ShareFile() const { return f.Duplicate(); }

platform::Error VCacheFileWriter::Close() {
  log.Print("VCacheFileWriter Close:%s\n", fullFilename);
  // Settled already: the temporary file is gone or published.
  if (!f.IsOpen()) return platform::ErrnoError(EINVAL);
  // A download idle for longer than the stale limit may have lost its
  // temporary name to a newer download of the same range: that file is the
  // newer writer's to settle, never this one's to publish or delete.
  const bool ownsName = f.IsAt(tempFullname);
  // A copy is published only once its bytes are on the disk: a power cut
  // must never leave a short file under a final name.
  if (ownsName && bytesWaitWrite == 0 && !writeFailed) sync();
  // Another process may have cut or grown the file since the last write.
  const bool changed = ownsName && bytesWaitWrite == 0 && !writeFailed && !holdsWrittenBytes();
  platform::Error err = f.Close();
  if (!ownsName) {
    log.ErrorPrint("VCacheFileWriter Close,:%s, taken over by another download\n", tempFullname);
  } else if (bytesWaitWrite < 0) {
    // A download file that stays is removed by the next start's scan.
    (void)platform::RemoveFile(tempFullname);
    log.ErrorPrint("VCacheFileWriter Close,:%s, remove -1\n", tempFullname);
  } else if (changed) {
    (void)platform::RemoveFile(tempFullname);  // as above
    log.ErrorPrint("VCacheFileWriter Close,:%s, remove, file changed\n", tempFullname);
  } else if (bytesWaitWrite > 0 || writeFailed) {
    (void)platform::RemoveFile(tempFullname);  // as above
    log.Print("%s, remove, cache not complete\n", tempFullname);
  } else if (totalLen == rangeEnd - rangeStart + 1) {
    if (publish(fullFilename)) {
      uses->AccessFile(fullFilename, VUseRecorder::kModifiedUnknown);
      log.Print("%s, cache total file ok \n", fullFilename);
      removeRangeCopies(fullFilename, log);
    }
  } else {
    const std::string okName = rangeCopyName(fullFilename, rangeStart, rangeEnd, totalLen);
    if (publish(okName)) {
      uses->AccessFile(okName, VUseRecorder::kModifiedUnknown);
      log.Print("%s, cache range ok \n", okName);
    }
  }
  removeRunningFill(tempFullname);
  return err;
}

void VCacheFileWriter::sync() {
  if (platform::Error err = f.Sync()) {
    log.ErrorPrint("write cache file error:%s\n", err);
    writeFailed = true;
  }
}

bool VCacheFileWriter::publish(const std::string& name) {
  const platform::Error err = platform::RenameFileDurably(tempFullname, name);
  if (err) log.ErrorPrint("%s, publish error:%s\n", name, err);
  // Renamed, and only the directory's flush failed: the copy is there.
  if (!err || !platform::PathExists(tempFullname)) {
    publishedName = name;
    // A copy this one replaced gives its disk space back.
    openCopies->Forget(platform::CleanPath(name));
    return true;
  }
  (void)platform::RemoveFile(tempFullname);  // as for an incomplete copy
  return false;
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
