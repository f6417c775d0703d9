// The one log sink of a process: standard output plus a wrap-around file.
// Lines are queued by the threads that log them and written in batches by
// one writer thread, so a request never waits on the console or the disk.
// The file gets every line; the console copy drops lines rather than wait
// for a console that does not take them (see ConsoleWriter).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "ybase/ylog/yconsole.h"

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
  // Writes what is queued, stops output and closes the file. Waits a
  // moment for the console to take its copy.
  void Stop();
  std::string LogFileName() const;
  // Writes what is queued, then empties the log file and continues writing at its start.
  void ResetLogFile();

  // Queues one finished line (a line feed is added when it has none); it is
  // written within a few milliseconds. A line whose text (its line feed
  // aside) is longer than kMaxLineBytes is cut to that length, followed by
  // "...[cut N bytes]" and the line feed.
  // Lines wait in a ring of kMaxQueuedBytes; a logging thread whose line
  // does not fit waits until the writer has written enough, so memory stays
  // bounded when lines come faster than the console and the file take them.
  void Output(int level, std::string_view line);
  static constexpr size_t kMaxLineBytes = 64 * 1024;
  static constexpr uint64_t kMaxQueuedBytes = 1024 * 1024;
  // Bytes of the ring taken by lines not yet written.
  uint64_t QueuedBytes() const { return reserved_ - released_; }
  // Returns once every line queued before the call is written to the file
  // and handed to the console copy.
  void Flush();
  bool Accepts(int level) const;

  YLogAgent NewLogAgent();

 private:
  YLogBase() = default;
  void writerLoop();

  // The ring holds each line as a record: its size, then its text, padded
  // to kRecordUnit bytes. A record never runs past the ring's end; a
  // padding record fills the rest of a lap. Positions count bytes ever
  // reserved. A record is complete once the stamp of its unit holds its
  // position + 1; stamps live apart from the text, so no logged bytes can
  // pass for one.
  static constexpr uint64_t kRecordUnit = 32;
  static constexpr uint64_t kPadding = ~uint64_t(0);
  // A record's size field and text, rounded up to whole units.
  static constexpr uint64_t recordBytes(uint64_t textSize) {
    return (sizeof(uint64_t) + textSize + kRecordUnit - 1) / kRecordUnit * kRecordUnit;
  }
  // Reserves room for a record of `textSize` bytes; the position of its
  // header, or nothing when the log is ending.
  std::optional<uint64_t> reserve(uint64_t textSize);
  void publish(uint64_t position, uint64_t size);
  uint64_t* sizeAt(uint64_t position) { return &ring_[position % kMaxQueuedBytes / sizeof(uint64_t)]; }
  std::atomic<uint64_t>& stampAt(uint64_t position) { return stamps_[position % kMaxQueuedBytes / kRecordUnit]; }
  // Appends the complete records from `released_` on to `text`, with the
  // size of each line to `lineSizes`; returns the position after them.
  uint64_t takeRecords(std::string& text, std::vector<uint32_t>& lineSizes);
  void writeBatch(const std::string& text, const std::vector<uint32_t>& lineSizes);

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
  std::unique_ptr<uint64_t[]> ring_;                // kMaxQueuedBytes of records
  std::unique_ptr<std::atomic<uint64_t>[]> stamps_;  // one per kRecordUnit of the ring
  std::atomic<uint64_t> reserved_{0};        // ring bytes ever reserved by logging threads
  std::atomic<uint64_t> released_{0};        // ring bytes ever written and given back
  std::atomic<bool> writerIdle_{false};      // the writer waits for a first line and must be woken
  bool ending_ = false;
  int writerWaiters_ = 0;  // callers of Flush and held-back loggers: the writer writes at once
  std::thread writer_;

  ConsoleWriter console_{WriteStdout};

  // The file, used by the writer thread and by whoever truncates or closes it.
  std::mutex fileMu_;
  platform::File fileIO_;
  int64_t fileCurrentPos_ = 0;
};

}  // namespace ybase::ylog
