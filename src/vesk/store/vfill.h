// A fill: one fetch from the target host written into the cache by a task
// of its own, at the target host's pace. Every client of the resource reads
// the growing ".down" file at its own pace; none of them drives the fetch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "vesk/store/vcachefile.h"
#include "vesk/store/vcachefilewithwriter.h"
#include "vesk/store/vstoreenv.h"
#include "ybase/ylog/ylogagent.h"
#include "ybase/yutil/byterange.h"

namespace vesk {

class VFillRegistry;

class VFill : public std::enable_shared_from_this<VFill> {
 public:
  // With no reader left, a fill finishes only when less than this is outstanding.
  static constexpr int64_t kContinueMaxBytes = 20971520;
  // A reader whose start the fill will not reach within this time at its
  // current pace fetches its own range.
  static constexpr auto kFollowReach = std::chrono::seconds(5);
  // Before its first second of body a fill has no pace: a reader follows it
  // only when its start lies within this many bytes of what is written.
  static constexpr int64_t kFollowUnpacedBytes = 1048576;

  // `fetch` has a writer; its body runs from `fetch.bodyStart` to the end of
  // the resource. `name` is the resource's cache path (the registry's key).
  VFill(const VStoreEnv& env, std::string name, VUpstreamFetch fetch, ybase::ylog::YLogAgent log);

  // Runs the fill on its own thread; the registry entry of `name` goes when
  // the fill has settled its copy.
  void Start(std::shared_ptr<VFillRegistry> registry);

  // A reader of the bytes `range` names, for the request `urls`; nothing when
  // the fill does not hold the request's first byte, will not reach it soon,
  // or has failed. Before Start, the fill takes the reader of the request
  // that made it, however far its start lies.
  std::unique_ptr<VCacheFile> Follow(const ybase::yutil::ByteRange& range, const std::string& urls,
                                     const ybase::ylog::YLogAgent& log);

  const std::string& TempName() const { return tempName; }
  // Resource offset of the fill's first byte, and the resource's length.
  int64_t BodyStart() const { return bodyStart; }
  int64_t Total() const { return total; }
  // Whether the fill has settled its copy (published or not).
  bool Ended();

 private:
  friend class VFillReader;
  enum class State { kRunning, kDone, kFailed };

  struct Progress {
    int64_t available = 0;  // bytes written beyond the asked file offset
    State state = State::kRunning;
    bool timedOut = false;
  };

  void run(const std::shared_ptr<VFillRegistry>& registry);
  // Whether the fill goes on after a chunk, with the deadline of its next
  // upstream read set; logs why it stops.
  bool keepGoing();
  // Under mu, while continuing: when the next upstream read must end.
  std::chrono::steady_clock::time_point continueDeadline() const;
  // Waits until bytes beyond file offset `offset` are written or the fill ended.
  Progress waitFor(int64_t offset, std::chrono::steady_clock::time_point deadline);
  // Under mu: the resource offset the fill is expected to reach soon.
  int64_t reachSoon() const;
  // A reader is gone, whatever the reason (a client closed for not reading
  // included). The last one's leaving bounds the upstream read in progress.
  void leave(const ybase::ylog::YLogAgent& log);

  const VStoreEnv env;
  const std::string name;
  std::unique_ptr<VHttpCacheFile> upstream;
  std::unique_ptr<VCacheFileWriter> writer;
  const std::string tempName;
  const int64_t total;
  const int64_t bodyStart;
  const std::string validator;  // sent as If-Range by readers that fetch the rest
  // The file being written, shared by every reader (positioned reads only):
  // what another process does to the file's name never reaches them.
  platform::File file;
  ybase::ylog::YLogAgent log;

  std::mutex mu;
  std::condition_variable progressed;
  // Bytes of the ".down" file written; 0 once a write failed, since the
  // file then no longer holds known bytes.
  int64_t written = 0;
  State state = State::kRunning;
  bool started = false;
  int readers = 0;
  bool continuing = false;  // the last reader left with little outstanding
  bool stopping = false;    // the last reader left with much outstanding
  int64_t continueDownBytes = 0;
  std::chrono::steady_clock::time_point bodyStarted;
  std::chrono::steady_clock::time_point continueStarted;
  std::chrono::steady_clock::time_point lastProgress;
};

// The running fills of the process by cache path. A resource has more than
// one only when a request starts before every running fill of it (a copy
// from its first byte while a range copy of its tail fills).
class VFillRegistry {
 public:
  // Fills running at once, at most: each holds a thread, a connection to the
  // target host and a file, and may outlive its clients.
  static constexpr size_t kMaxFills = 64;

  explicit VFillRegistry(size_t maxFills = kMaxFills) : maxFills(maxFills) {}

  struct Claim {
    std::vector<std::shared_ptr<VFill>> running;  // the running fills of the name
    bool claimed = false;  // the caller starts a fill with a copy, then Started or Abandon
    bool atLimit = false;  // none may start now: the caller fetches without a copy
    // The target host was found down by a start this caller waited for: it
    // would only wait again. Nothing else is set then.
    platform::Error upstreamDown;
  };
  // The fills of `name` and, when none of them starts at or before the first
  // byte of `range`, the right to start one; waits while another request is
  // starting one of `name`. Requests from peers outside the host
  // (`loopbackPeer` false) may hold at most half of the fills, so that the
  // local app's misses always find room.
  Claim FindOrClaim(const std::string& name, const ybase::yutil::ByteRange& range, bool loopbackPeer);
  // The claim's fill runs; `loopbackPeer` as given to FindOrClaim.
  void Started(const std::string& name, std::shared_ptr<VFill> fill, bool loopbackPeer);
  // Gives the claim back; `upstreamDown` when its fetch found the target host
  // down, which the requests waiting for this start then get.
  void Abandon(const std::string& name, bool loopbackPeer, const platform::Error& upstreamDown = {});
  // Forgets `fill`, a fill of `name`, if it is still known.
  void Remove(const std::string& name, const VFill* fill);
  // Fills running or starting now.
  size_t Count();

 private:
  struct Fills {
    int starting = 0;
    int waiting = 0;           // requests waiting for a start to settle
    uint64_t settled = 0;      // starts settled so far
    uint64_t downAtStart = 0;  // `settled` after the last start that found the target host down
    platform::Error down;      // what that start got
    std::vector<std::shared_ptr<VFill>> running;
  };
  // Forgets the entry of `it` when nothing holds it.
  void eraseIfUnused(std::map<std::string, Fills>::iterator it);

  const size_t maxFills;
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, Fills> fills;
  size_t count = 0;                 // running and starting fills
  size_t remoteCount = 0;           // those of them started by peers outside the host
  std::set<const VFill*> remoteRunning;  // the running ones of those
};

// A reader of a fill: the bytes of one request, read from the fill's file as
// they are written. When the fill fails, it fetches the rest of its bytes
// from the target host with a Range request, or ends cut short.
class VFillReader final : public VCacheFile {
 public:
  VFillReader(std::shared_ptr<VFill> fill, int64_t start, int64_t end, std::string urls, ybase::ylog::YLogAgent log);
  ~VFillReader() override;

  platform::Error Close() override;
  std::string GetFullName() const override { return urls; }
  // "VCF_OP_HIT_MODE": "caching"; "VCF_OP_TOTAL_LENGTH": the resource's length.
  VCacheFileIOCtrlResult IOCtrl(const std::string& op, const VCacheFileValue& arg = {}) override;
  platform::Result<int64_t> Len() override { return {end - pos, {}}; }
  platform::Result<int64_t> Read(char* buf, int64_t len) override;
  platform::Result<int64_t> Seek(int64_t offset, int whence) override;
  platform::Result<int64_t> Write(const char* buf, int64_t len) override;
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override;
  // The written bytes of the fill's file from the read position on; nothing
  // once the fill failed (Read fetches the rest) or the deadline passed.
  std::optional<FileWindow> LocalWindow() override;
  platform::Error Advance(int64_t n) override;

 private:
  platform::Error resume();

  std::shared_ptr<VFill> fill;
  int64_t pos;  // resource offset of the next byte
  int64_t end;  // resource offset one past the last byte
  std::string urls;
  ybase::ylog::YLogAgent log;
  std::unique_ptr<VHttpCacheFile> rest;  // the fetch of the rest after the fill failed
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool closed = false;
};

}  // namespace vesk
