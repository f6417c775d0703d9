/*
 * Tracks the cache files with their size and last use, and deletes the longest unused ones when
 * the volume runs low or the cache takes too large a share of its room. Run starts one detached
 * task: startScan fills the map from the disk, then each doPass takes in the queued uses and
 * decides whether to clean. Other threads hand uses over through AccessFile and a queue under
 * accessListLock. The map has no lock and belongs to the cleaner's task, while the totals are
 * atomic so that others can read them. Init must finish before Run.
 */
#include "vesk/store/vdisklrumgr.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/printf.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "vesk/store/vcachefilewriter.h"
#include "vesk/store/vopencopies.h"

namespace vesk {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kNanosPerMilli = 1000000;
constexpr int64_t kLowFreeDeleteBytes = 20971520;  // 20 MiB
constexpr int64_t kMaxPercentDeleteBytes = 52428800;  // 50 MiB
constexpr int64_t kMaxUsedPercent = 75;

// "2006-01-02 15:04:05 -0700 MST" in local time.
std::string localTimeText(int64_t unixSeconds) {
  const std::time_t t = std::time_t(unixSeconds);
  const std::tm tm = platform::LocalTime(t);
  char text[64];
  // strftime returns the length without the terminator, or 0 when the text does not fit, which
  // gives an empty string.
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(text, n);
}

}  // namespace

bool isRefusedCachePath(const std::string& path) {
  static const std::array<std::string_view, 4> refused = {"c:\\", "c:\\windows\\", "C:\\Program Files\\",
                                                          "C:\\Program Files (x86)\\"};
  const auto sameIgnoringCase = [&](std::string_view text) {
    // This form of equal compares the lengths too, so "c:\cache\" does not match "c:\".
    return std::equal(path.begin(), path.end(), text.begin(), text.end(), [](char a, char b) {
      // The casts are needed because tolower is undefined for negative char values, which
      // non-ASCII path bytes can be.
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  if (path == std::string(1, platform::kPathSeparator)) return true;
  return std::any_of(refused.begin(), refused.end(), sameIgnoringCase);
}

// A file last used at second 1000 is protected through 8199 and may go from 8200 on. A time in the
// future protects it as well.
bool forceAlive(int64_t lruTime, int64_t now) { return now < lruTime + kAtLeastAliveSeconds; }

void VDiskFileChecker::Init(int count, int64_t now) {
  dfl.clear();
  maxFileCount = count;
  // One fixed moment for the whole selection, so that all files are judged by the same clock
  // reading.
  this->now = now;
}

void VDiskFileChecker::Check(const std::string& file, const VDiskFile& df) {
  if (forceAlive(df.lruTime, now)) return;
  VDiskFileAll candidate{file, df.size, df.lruTime};
  // The list stays sorted from oldest to youngest. With a count of 2 and the times 10 and 30 held,
  // an offered 20 goes in before 30, and 30 then drops off the end; an offered 40 finds no place
  // and is ignored.
  const auto at = std::find_if(dfl.begin(), dfl.end(), [&](const VDiskFileAll& e) { return e.lruTime >= df.lruTime; });
  if (at != dfl.end()) {
    dfl.insert(at, std::move(candidate));
    // The cast relies on a count that is not negative, which doDeleteFiles checks before it calls
    // Init.
    if (dfl.size() > size_t(maxFileCount)) dfl.pop_back();
  } else if (dfl.size() < size_t(maxFileCount)) {
    dfl.push_back(std::move(candidate));
  }
}

void VDiskLRUMgr::Init(const std::shared_ptr<ybase::ylog::YLogBase>& base, VStoreEnv env) {
  this->env = std::move(env);
  ya = ybase::ylog::NewLogAgent(base);
  ya.SetPrefix("DiskMgr");
  ya.Print("Init\n");
  {
    std::lock_guard lock(accessListLock);
    accessListR.Clear();
  }
  m.clear();
  totalSize = 0;
}

void VDiskLRUMgr::Run() {
  // The thread keeps a plain pointer to this object, which must therefore outlive it. Call this
  // once: a second task would share the map without a lock.
  std::thread([this] { doRun(); }).detach();
}

void VDiskLRUMgr::AccessFile(const std::string& file, int64_t modifiedSecond) {
  // The map and the queue compare paths as exact text, so different spellings of one file have to
  // be brought together first.
  const std::string cleaned = platform::CleanPath(file);
  ya.Print("AccessFile:%s\n", cleaned);
  if (!taskEnded.load()) {
    std::lock_guard lock(accessListLock);
    (void)accessListR.Add(cleaned, kMaxPendingAccess);  // beyond the limit the use is not queued
  }
  const int64_t now = env.clock->UnixNanos();
  // The time on disk is what the scan of the next start takes as the last use, so the order of use
  // survives a restart.
  if (modifiedSecond != now / kNanosPerSecond) UpdateFileModifyTime(cleaned, now);
}

void VDiskLRUMgr::UpdateFileModifyTime(const std::string& path, int64_t unixNanos) {
  if (platform::Error err = platform::SetFileTimes(path, unixNanos)) {
    ya.ErrorPrint("update file modify time error %s\n", err.Text());
  }
}

int64_t VDiskLRUMgr::nowSeconds() const { return env.clock->UnixNanos() / kNanosPerSecond; }

void VDiskLRUMgr::doRun() {
  if (!startScan()) return;
  for (;;) {
    doPass();
    // The pause begins after a pass has ended, so passes never overlap however long one takes.
    std::this_thread::sleep_for(std::chrono::seconds(kCleanIntervalSeconds));
  }
}

bool VDiskLRUMgr::startScan() {
  const std::string cachePath = env.cacheRoot;
  const auto endEarly = [this] {
    // Tells AccessFile to stop queuing, since no pass will empty the queue. File times are still
    // updated.
    taskEnded = true;
    std::lock_guard lock(accessListLock);
    accessListR.Clear();
    return false;
  };
  if (cachePath.empty()) {
    ya.ErrorPrint("doRun cachePath empty\n");
    return endEarly();
  }
  if (isRefusedCachePath(cachePath)) {
    ya.ErrorPrint("doRun cachePath lock :%s\n", cachePath);
    return endEarly();
  }
  const int64_t started = env.clock->SteadyNanos();
  (void)loadCacheFileList(cachePath);  // logged where it fails; the cleaner keeps what it read
  totalCount = int(m.size());
  ya.Print("total Cache Files:%d, totalSize:%dKB, loadUsedTIme:%d(ms)\n", totalCount.load(), totalSize.load() / 1024,
           (env.clock->SteadyNanos() - started) / kNanosPerMilli);
  // Comes after the scan because the report adds the scanned size to the free space.
  firstReport();
  return true;
}

void VDiskLRUMgr::doPass() {
  // Uses are taken in before the cleaning, so a file used since the last pass is protected when
  // candidates are chosen.
  doMarkAccessListR();
  const int64_t started = env.clock->SteadyNanos();
  doClean();
  totalCount = int(m.size());
  ya.Print("doClean, time:%d\n", (env.clock->SteadyNanos() - started) / kNanosPerMilli);
}

platform::Error VDiskLRUMgr::loadCacheFileList(const std::string& cachePath) {
  auto entries = platform::ReadDirSorted(cachePath);
  // An unreadable directory costs just its own subtree, as the caller goes on with its other
  // entries.
  if (entries.err) {
    ya.ErrorPrint("cachePath:%s, error:%s\n", cachePath, entries.err.Text());
    return entries.err;
  }
  for (const auto& entry : entries.value) {
    const std::string path = platform::JoinPath(cachePath, entry.name);
    if (entry.is_dir && entry.name.find("###") != std::string::npos) {
      // No cache key leads below a name with the copy mark (a ".down"
      // directory, say), and it would stand where a copy must go.
      if (!platform::RemoveAll(path)) ya.Print("remove directory:%s\n", path);
    } else if (entry.is_dir) {
      // Recursion as deep as the tree: no deeper than a cache key allows,
      // or than the system's path limit for a tree left by an earlier run.
      (void)loadCacheFileList(path);  // as above
      // Tried after the recursion, so a directory whose last contents were just removed goes too,
      // from the deepest level upwards.
      removeEmptyDirectory(path);
    } else if (entry.name.ends_with(".down")) {
      // Only leftovers of an earlier run: the server already takes requests,
      // so a fill of this process may be writing here.
      if (RemoveAbandonedDownload(path)) ya.Print("remove down file:%s\n", path);
    } else {
      // The modification time stands for the last use. The scan expects a map without this path,
      // because the size is added to the total without taking an earlier one off.
      m[path] = VDiskFile{entry.size, entry.mtime_sec};
      totalSize += entry.size;
    }
  }
  return {};
}

bool VPendingUses::Add(const std::string& path, size_t limit) {
  if (order.size() - next >= limit) return false;
  // A new path gets the next index into `paths`, while a known one keeps its id. The uses a, b, a
  // give the paths a and b and the order 0, 1, 0.
  const auto [it, added] = ids.try_emplace(path, static_cast<uint32_t>(paths.size()));
  // Pointers to the keys stay valid when the map grows, since a rehash does not move the elements
  // of an unordered_map.
  if (added) paths.push_back(&it->first);
  order.push_back(it->second);
  return true;
}

std::string VPendingUses::TakeOne() {
  if (next == order.size()) return "";
  // Copied out first, because Clear below destroys the key it points to.
  std::string path = *paths[order[next++]];
  // Taken entries keep their memory until the queue runs empty; then all of it is reset together
  // and ids start at 0 again.
  if (next == order.size()) Clear();
  return path;
}

void VPendingUses::Clear() {
  ids.clear();
  paths.clear();
  order.clear();
  next = 0;
}

std::string VDiskLRUMgr::getAccessListOne() {
  // The lock is held for one take only, so AccessFile callers do not wait while the cleaner stats
  // files.
  std::lock_guard lock(accessListLock);
  return accessListR.TakeOne();
}

void VDiskLRUMgr::doMarkAccessListR() {
  for (std::string path = getAccessListOne(); !path.empty(); path = getAccessListOne()) {
    if (auto it = m.find(path); it != m.end()) {
      // The time of this pass is used, not that of the use itself, so a use that waited in the
      // queue counts as slightly more recent.
      it->second.lruTime = nowSeconds();
      ya.Print("update time file:%s\n", path);
      continue;
    }
    auto st = platform::StatFile(path);
    if (st.err) {
      ya.ErrorPrint("file:%s, stat error：%s\n", path, st.err.Text());
      continue;
    }
    // This is how copies written after the start-up scan enter the map and the total.
    m[path] = VDiskFile{st.value.size, nowSeconds()};
    totalSize += st.value.size;
    ya.Print("firstadd time, size:%d, file:%s\n", st.value.size, path);
  }
}

bool VDiskLRUMgr::removeEmptyDirectory(const std::string& dir) {
  // A directory that holds anything stays.
  if (platform::RemoveDir(dir)) return false;
  ya.Print("remove directory:%s\n", dir);
  return true;
}

void VDiskLRUMgr::removeEmptyDirectoriesAbove(const std::string& file) {
  const std::string& root = env.cacheRoot;
  std::string dir = file;
  for (;;) {
    const size_t sep = dir.rfind(platform::kPathSeparator);
    // Only directories below the cache directory, never the cache directory itself.
    if (sep == std::string::npos || sep < root.size() || !dir.starts_with(root)) return;
    dir.resize(sep);
    // When a directory stays, those above it are not empty either, so the climb can end.
    if (!removeEmptyDirectory(dir)) return;
  }
}

void VDiskLRUMgr::firstReport() {
  auto usage = env.diskUsage(env.cacheRoot);
  if (usage.err) {
    ya.ErrorPrint("firstReport GetDiskUsage e:%s\n", usage.err.Text());
    return;
  }
  // Cached bytes count as room, since the cleaner can free them: 60 MiB free with 30 MiB cached
  // makes 90 MiB and is reported, while 60 with 50 makes 110 and is not.
  int64_t ctrlTotalSize = int64_t(usage.status.Free) + totalSize.load();
  if (ctrlTotalSize <= 0) ctrlTotalSize = 1024;
  if (ctrlTotalSize < kMinFreeBytes) env.reports->DiskFull(fmt::sprintf("size:%d", ctrlTotalSize));
}

void VDiskLRUMgr::doClean() {
  const std::string cachePath = env.cacheRoot;
  // A directory that cannot be made shows as the usage query's error below.
  if (!platform::PathExists(cachePath)) (void)platform::MakeDirAll(cachePath, 0777);
  // Copies removed by others than the cleaner free their space before it is measured.
  env.openCopies->ForgetRemoved();
  auto usage = env.diskUsage(cachePath);
  if (usage.err) {
    ya.ErrorPrint("doClean GetDiskUsage e:%s\n", usage.err.Text());
    // With the free space unknown, the pass removes at most five files and sets no size goal.
    doDeleteFiles(5, 0);
    return;
  }
  if (usage.status.Free < uint64_t(kMinFreeBytes)) {
    ya.Print("doClean, disk free space too small\n");
    doDeleteFiles(20, kLowFreeDeleteBytes);
    return;
  }
  // Read once, so the percentage and the size goal rest on the same number.
  const int64_t cached = totalSize.load();
  int64_t diskSize = int64_t(usage.status.Free) + cached;
  // Keeps the divisor below above zero.
  if (diskSize <= 0) diskSize = 1024;
  // The share is of free plus cached bytes, not of the whole volume: 80 GiB cached with 20 GiB
  // free is 80 percent. The division drops the fraction, so cleaning starts at 76.
  if (cached * 100 / diskSize > kMaxUsedPercent) {
    ya.Print("doClean, used space percent reach clean\n");
    // The goal is a twentieth of the cache, 20 MiB for 400 MiB cached, and stops growing at 50 MiB
    // once the cache reaches 1000 MiB.
    doDeleteFiles(10, std::min(cached / 20, kMaxPercentDeleteBytes));
  }
}

void VDiskLRUMgr::doDeleteFiles(int wantFiles, int64_t wantSize) {
  if (wantSize < 0 || wantFiles <= 0) return;
  VDiskFileChecker checker;
  checker.Init(wantFiles, nowSeconds());
  // Candidates are copied out first and deleted afterwards, since erasing from the map during this
  // walk would invalidate the iteration.
  for (const auto& [file, df] : m) checker.Check(file, df);
  int64_t deleteSize = 0;
  for (const auto& candidate : checker.Candidates()) {
    auto it = m.find(candidate.file);
    if (it == m.end()) continue;
    ya.Print("doDeleteFiles file:%s, size:%d, time:%s\n", candidate.file, candidate.size,
             localTimeText(candidate.lruTime));
    totalSize -= it->second.size;
    env.reports->CountDeleted();
    // Off the books either way, as a file already gone; the next start's scan counts one that stayed.
    (void)platform::RemoveFile(candidate.file);
    removeEmptyDirectoriesAbove(candidate.file);
    // The store may still hold the deleted copy open, which can keep its space from coming free.
    env.openCopies->Forget(candidate.file);
    m.erase(it);
    deleteSize += candidate.size;
    // Tested after the deletion, so the last file may overshoot: with a goal of 20 MiB, two files
    // of 15 MiB both go. A goal of 0 leaves just the file count as the limit. Less may be freed
    // than asked when recently used files leave few candidates.
    if (wantSize != 0 && deleteSize >= wantSize) break;
  }
}

// The first call creates the shared cleaner, once even when several threads arrive together; it
// does nothing until Init and Run are called.
VDiskLRUMgr& diskLRUMgr() {
  // Never destroyed: detached tasks use it until the process ends.
  static auto* const mgr = new VDiskLRUMgr;
  return *mgr;
}

}  // namespace vesk
