// The disk cleaner: keeps the cache inside the free space of its volume by
// deleting the least recently used cache files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "vesk/store/vcachefile.h"
#include "vesk/store/vstoreenv.h"
#include "ybase/ylog/ylogagent.h"
#include "ybase/ylog/ylogbase.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

struct VDiskFile {
  int64_t size = 0;
  int64_t lruTime = 0;  // last use, Unix seconds
};

struct VDiskFileAll {
  std::string file;
  int64_t size = 0;
  int64_t lruTime = 0;
};

// A file used within the last two hours (at Unix second `now`) is never deleted.
inline constexpr int64_t kAtLeastAliveSeconds = 7200;
bool forceAlive(int64_t lruTime, int64_t now);

// Keeps the `count` oldest files offered to it that are not protected, oldest first.
class VDiskFileChecker {
 public:
  void Init(int count, int64_t now);
  void Check(const std::string& file, const VDiskFile& df);
  const std::vector<VDiskFileAll>& Candidates() const { return dfl; }

 private:
  std::vector<VDiskFileAll> dfl;
  int maxFileCount = 0;
  int64_t now = 0;
};

// True for a cache path the cleaner must not work in: the system directories
// "c:\", "c:\windows\", "C:\Program Files\", "C:\Program Files (x86)\"
// (any letter case, exactly these texts) and the root directory.
bool isRefusedCachePath(const std::string& path);

// Uses reported and not yet taken in by the cleaner, in the order they came.
// A path used many times is held once; each further use costs a number.
class VPendingUses {
 public:
  // Queues a use of `path`; false when `limit` uses wait already.
  bool Add(const std::string& path, size_t limit);
  // The oldest waiting use; "" when none waits.
  std::string TakeOne();
  void Clear();

 private:
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<const std::string*> paths;  // by id: the keys of `ids`
  std::vector<uint32_t> order;            // the ids of the uses
  size_t next = 0;                        // the next use to take
};

class VDiskLRUMgr : public VUseRecorder {
 public:
  static constexpr int64_t kCleanIntervalSeconds = 120;
  // Below this much free space the cleaner deletes, and no new copy is written.
  static constexpr int64_t kMinFreeBytes = 104857600;  // 100 MiB
  // Reported uses wait here until the cleaner's next pass; beyond this many
  // (the cleaner is not running) further uses are not queued.
  static constexpr size_t kMaxPendingAccess = size_t(1) << 20;

  // Takes the store's environment: the cache root it keeps, the clock, the
  // volume's usage and where it reports. Called before Run.
  void Init(const std::shared_ptr<ybase::ylog::YLogBase>& base, VStoreEnv env);
  // Starts the cleaner's task: a scan of the cache, then a pass every 120 s.
  void Run();
  // Records a use of a cache file: its time on disk becomes now (unless it
  // is already in this second, which the cleaner cannot tell from now), and
  // the cleaner takes the use in at its next pass. Any task may call it.
  void AccessFile(const std::string& file, int64_t modifiedSecond) override;
  void UpdateFileModifyTime(const std::string& path, int64_t unixNanos);
  // Readable from any task.
  int64_t GetCachedDiskSize() const { return totalSize.load(std::memory_order_relaxed); }
  int GetCachedDiskCount() const { return totalCount.load(std::memory_order_relaxed); }

  // The steps of the cleaner's task, callable one by one (tests drive them).
  // Checks the cache path, scans it and sends the start-up report; false
  // when the path is empty or a refused system directory (the task ends).
  bool startScan();
  // Takes in the reported uses and makes one cleaning decision.
  void doPass();
  platform::Error loadCacheFileList(const std::string& cachePath);
  void firstReport();
  void doMarkAccessListR();
  std::string getAccessListOne();
  void doClean();
  void doDeleteFiles(int wantFiles, int64_t wantSize);

  // The files the cleaner knows, by full path (cleaner's task only).
  const std::unordered_map<std::string, VDiskFile>& Files() const { return m; }

 private:
  void doRun();
  int64_t nowSeconds() const;
  // Removes the directory `dir` when it is empty (a directory in the way of a
  // copy never stays for good); false when it stays.
  bool removeEmptyDirectory(const std::string& dir);
  // Removes the directories above `file` that are left empty, up to the
  // cache directory.
  void removeEmptyDirectoriesAbove(const std::string& file);

  ybase::ylog::YLogAgent ya;
  std::mutex accessListLock;
  VPendingUses accessListR;
  std::unordered_map<std::string, VDiskFile> m;
  std::atomic<int64_t> totalSize{0};
  std::atomic<int> totalCount{0};
  // Set when the task ended without cleaning: nothing would take uses in.
  std::atomic<bool> taskEnded{false};
  VStoreEnv env;
};

VDiskLRUMgr& diskLRUMgr();

}  // namespace vesk
