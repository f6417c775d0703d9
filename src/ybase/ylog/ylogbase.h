// The one log sink of a process: standard output plus a wrap-around file.
// Lines are queued by the threads that log them and written in batches by
// one writer thread, so a request never waits on the console or the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/files.h"

namespace ybase::ylog {

enum Level : int { LNormal = 0, LWarning = 1, LError = 2, LNotOutPut = 3 };
inline constexpr char LevelPrint[] = "NWEX";

class YLogAgent;

class YLogBase : public std::enable_shared_from_this<YLogBase> {
 public:
  // A base with console output on, file output off, level 0, a 10 MiB limit, not started.
  static std::shared_ptr<YLogBase> New();

  void SetLevel(int level);
  void SetStdOutput(bool on);
  void SetFileOutput(bool on);
  void SetFileOutputInfo(std::string file_name, int64_t max_limit);

  ~YLogBase();
  YLogBase(const YLogBase&) = delete;
  YLogBase& operator=(const YLogBase&) = delete;

  // Opens the log file (created 0666, not truncated, written from offset 0) and starts output.
  void Start();
  // Writes what is queued, stops output and closes the file.
  void Stop();
  std::string LogFileName() const;
  // Writes what is queued, then empties the log file and continues writing at its start.
  void ResetLogFile();

  // Queues one finished line (a line feed is added when it has none); it is
  // written within a few milliseconds. A line whose text (its line feed
  // aside) is longer than kMaxLineBytes is cut to that length, followed by
  // "...[cut N bytes]" and the line feed.
  // A logging thread waits while more than kMaxQueuedBytes are queued and
  // not yet written, so memory stays bounded when lines come faster than the
  // console and the file take them.
  void Output(int level, std::string_view line);
  static constexpr size_t kMaxLineBytes = 64 * 1024;
  static constexpr uint64_t kMaxQueuedBytes = 1024 * 1024;
  // Bytes of text queued and not yet written.
  uint64_t QueuedBytes() const { return queuedBytes_; }
  // Returns once every line queued before the call is written.
  void Flush();
  bool Accepts(int level) const;

  YLogAgent NewLogAgent();

 private:
  YLogBase() = default;
  void writerLoop();

  // A queued line: this header with its text right behind it, in one
  // allocation. Logging threads push lines onto a stack without a lock;
  // the writer takes the whole stack at once and turns it round, which
  // restores the order in which they were queued.
  struct QueuedLine {
    QueuedLine* next;
    size_t size;
    char* text() { return reinterpret_cast<char*>(this + 1); }
    std::string_view view() const { return {reinterpret_cast<const char*>(this + 1), size}; }
  };
  // Frees a list of queued lines, each with its text.
  struct FreeLines {
    void operator()(QueuedLine* first) const;
  };
  using Lines = std::unique_ptr<QueuedLine, FreeLines>;
  struct Batch {
    Lines lines;  // oldest first
    uint64_t count = 0;
    uint64_t bytes = 0;
  };
  Batch takeQueued();
  // Holds a logging thread back until the writer has made room.
  void waitForRoom();
  void writeBatch(const QueuedLine* lines);

  // Settings, the writer's waits and the counts.
  mutable std::mutex mu_;
  std::condition_variable queued_;   // lines wait, or the writer is to end
  std::condition_variable written_;  // a batch was written
  std::atomic<bool> isStart_{false};
  std::atomic<int> level_{0};  // read without the lock by every line
  bool stdOutputOn_ = true;
  bool fileOutputOn_ = false;
  std::string fileNmae_;
  int64_t fileMaxLimit_ = 10485760;
  std::atomic<QueuedLine*> queue_{nullptr};  // the newest queued line
  std::atomic<uint64_t> queuedCount_{0};     // lines ever queued
  std::atomic<uint64_t> queuedBytes_{0};     // text queued and not yet written
  std::atomic<bool> writerIdle_{false};      // the writer waits for a first line and must be woken
  uint64_t writtenCount_ = 0;                // lines ever written (or dropped)
  bool ending_ = false;
  int writerWaiters_ = 0;  // callers of Flush and held-back loggers: the writer writes at once
  std::thread writer_;

  // The file, used by the writer thread and by whoever truncates or closes it.
  std::mutex fileMu_;
  platform::File fileIO_;
  int64_t fileCurrentPos_ = 0;
};

}  // namespace ybase::ylog
