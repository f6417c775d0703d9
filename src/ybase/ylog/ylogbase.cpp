#include "ybase/ylog/ylogbase.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "ybase/ylog/ylogagent.h"

namespace ybase::ylog {

namespace {
// How long the writer gathers lines before it writes them: well within the
// 50 ms a line may wait, and long enough to write many requests' lines at once.
constexpr auto kGatherTime = std::chrono::milliseconds(10);
// How long a stopping log waits for a console that takes nothing.
constexpr auto kConsolePatience = std::chrono::seconds(1);
}  // namespace

std::shared_ptr<YLogBase> YLogBase::New() {
  static_assert(kMaxQueuedBytes % kRecordUnit == 0 && kRecordUnit % sizeof(uint64_t) == 0);
  std::shared_ptr<YLogBase> base(new YLogBase());
  base->ring_ = std::make_unique<uint64_t[]>(kMaxQueuedBytes / sizeof(uint64_t));
  // Zero: no unit's stamp names a position before its line is in.
  base->stamps_ = std::make_unique<std::atomic<uint64_t>[]>(kMaxQueuedBytes / kRecordUnit);
  return base;
}

YLogBase::~YLogBase() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  queued_.notify_all();
  written_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void YLogBase::SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }

bool YLogBase::Accepts(int level) const { return level >= level_.load(std::memory_order_relaxed); }

void YLogBase::SetStdOutput(bool on) {
  std::lock_guard lock(mu_);
  stdOutputOn_ = on;
}

void YLogBase::SetFileOutput(bool on) {
  std::lock_guard lock(mu_);
  fileOutputOn_ = on;
}

void YLogBase::SetFileOutputInfo(std::string file_name, int64_t max_limit) {
  std::lock_guard lock(mu_);
  fileNmae_ = std::move(file_name);
  fileMaxLimit_ = max_limit;
}

void YLogBase::Start() {
  std::lock_guard lock(mu_);
  {
    std::lock_guard file_lock(fileMu_);
    if (!fileNmae_.empty() && !fileIO_.IsOpen()) {
      auto opened = platform::File::Open(fileNmae_, platform::kOpenReadWrite | platform::kOpenCreate, 0666);
      if (!opened.err) {
        fileIO_ = std::move(opened.value);
        (void)fileIO_.Seek(0, SEEK_SET);  // a fresh descriptor is at 0 already
        fileCurrentPos_ = 0;
      }
    }
  }
  isStart_ = true;
  if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
}

void YLogBase::Stop() {
  Flush();
  console_.Drain(kConsolePatience);
  {
    std::lock_guard lock(mu_);
    isStart_ = false;
  }
  std::lock_guard file_lock(fileMu_);
  (void)fileIO_.Close();  // the log cannot report its own failures
  fileCurrentPos_ = 0;
}

std::string YLogBase::LogFileName() const {
  std::lock_guard lock(mu_);
  return fileNmae_;
}

void YLogBase::ResetLogFile() {
  Flush();
  {
    std::lock_guard lock(mu_);
    if (!fileOutputOn_) return;
  }
  std::lock_guard file_lock(fileMu_);
  if (!fileIO_.IsOpen()) return;
  fileCurrentPos_ = 0;
  // The log cannot report its own failures: lines go on at offset 0.
  (void)fileIO_.Truncate(0);
  (void)fileIO_.Seek(0, SEEK_SET);
}

void YLogBase::Output(int level, std::string_view line) {
  if (line.empty() || !isStart_ || !Accepts(level)) return;
  // Entries never run together, even when a caller's text lacks its line
  // feed. A line can carry request data of any size: keep its head and say
  // how much went.
  if (line.back() == '\n') line.remove_suffix(1);
  char endText[48] = "\n";
  size_t endSize = 1;
  if (line.size() > kMaxLineBytes) {
    endSize = size_t(fmt::format_to(endText, "...[cut {} bytes]\n", line.size() - kMaxLineBytes) - endText);
    line = line.substr(0, kMaxLineBytes);
  }
  const uint64_t size = line.size() + endSize;
  const auto position = reserve(size);
  if (!position) return;
  char* text = reinterpret_cast<char*>(sizeAt(*position) + 1);
  std::memcpy(text, line.data(), line.size());
  std::memcpy(text + line.size(), endText, endSize);
  publish(*position, size);
  // Only a writer waiting for its first line is woken; one that is
  // gathering a batch takes this line with the others. Taking the lock
  // orders the wake-up after the writer's look at the ring.
  if (!writerIdle_.exchange(false)) return;
  std::lock_guard lock(mu_);
  queued_.notify_one();
}

void YLogBase::publish(uint64_t position, uint64_t size) {
  *sizeAt(position) = size;
  stampAt(position).store(position + 1, std::memory_order_release);
}

std::optional<uint64_t> YLogBase::reserve(uint64_t textSize) {
  const uint64_t need = recordBytes(textSize);
  uint64_t position = reserved_.load(std::memory_order_relaxed);
  for (;;) {
    // A record that would run past the ring's end starts the next lap, after
    // a padding record.
    const uint64_t left = kMaxQueuedBytes - position % kMaxQueuedBytes;
    const uint64_t padding = left < need ? left : 0;
    const uint64_t end = position + padding + need;
    if (end - released_.load(std::memory_order_acquire) > kMaxQueuedBytes) {
      // Full: wait until the writer has given back enough.
      std::unique_lock lock(mu_);
      if (!writer_.joinable() || ending_) return std::nullopt;
      ++writerWaiters_;
      queued_.notify_one();
      written_.wait(lock, [&] {
        return ending_ || reserved_.load() + padding + need - released_.load() <= kMaxQueuedBytes;
      });
      --writerWaiters_;
      if (ending_) return std::nullopt;
      position = reserved_.load(std::memory_order_relaxed);
      continue;
    }
    // Sequentially consistent, like the writer's look at the ring before it
    // sleeps, so that a line is never left unseen by a sleeping writer.
    if (!reserved_.compare_exchange_weak(position, end)) continue;
    if (padding > 0) publish(position, kPadding);
    return position + padding;
  }
}

uint64_t YLogBase::takeRecords(std::string& text, std::vector<uint32_t>& lineSizes) {
  uint64_t position = released_.load(std::memory_order_relaxed);
  for (;;) {
    // A reserved record whose line is not in yet ends the batch: what comes
    // after it waits, so every thread's lines stay in their order.
    if (stampAt(position).load(std::memory_order_acquire) != position + 1) return position;
    const uint64_t size = *sizeAt(position);
    if (size == kPadding) {
      position += kMaxQueuedBytes - position % kMaxQueuedBytes;
      continue;
    }
    text.append(reinterpret_cast<const char*>(sizeAt(position) + 1), size);
    lineSizes.push_back(uint32_t(size));
    position += recordBytes(size);
  }
}

void YLogBase::Flush() {
  std::unique_lock lock(mu_);
  if (!writer_.joinable()) return;
  const uint64_t target = reserved_.load();
  ++writerWaiters_;
  queued_.notify_one();
  written_.wait(lock, [&] { return released_.load() >= target || ending_; });
  --writerWaiters_;
}

void YLogBase::writerLoop() {
  std::string text;
  std::vector<uint32_t> lineSizes;
  std::unique_lock lock(mu_);
  for (;;) {
    writerIdle_ = true;
    queued_.wait(lock, [&] { return reserved_.load() != released_.load() || ending_; });
    writerIdle_ = false;
    // Lines of the next moments join this one, so a busy service writes a
    // few times a second rather than once per line.
    queued_.wait_for(lock, kGatherTime, [&] { return ending_ || writerWaiters_ > 0; });
    lock.unlock();
    text.clear();
    lineSizes.clear();
    const uint64_t end = takeRecords(text, lineSizes);
    if (end == released_.load()) {
      // A logging thread is still copying the next line in, or the log ends.
      lock.lock();
      if (ending_) return;
      queued_.wait_for(lock, std::chrono::milliseconds(1));
      continue;
    }
    writeBatch(text, lineSizes);
    lock.lock();
    released_.store(end, std::memory_order_release);
    written_.notify_all();
  }
}

void YLogBase::writeBatch(const std::string& text, const std::vector<uint32_t>& lineSizes) {
  bool toConsole, toFile;
  int64_t limit;
  {
    std::lock_guard lock(mu_);
    toConsole = stdOutputOn_;
    toFile = fileOutputOn_;
    limit = fileMaxLimit_;
  }
  if (toConsole) {
    size_t from = 0;
    for (const uint32_t size : lineSizes) {
      console_.Offer(std::string_view(text).substr(from, size));
      from += size;
    }
  }
  if (!toFile) return;
  std::lock_guard file_lock(fileMu_);
  if (!fileIO_.IsOpen()) return;
  // The file wraps to its start after the line that passes the limit.
  size_t from = 0, to = 0;
  for (const uint32_t size : lineSizes) {
    to += size;
    fileCurrentPos_ += int64_t(size);
    if (fileCurrentPos_ > limit) {
      // The log cannot report its own failures; a line lost is lost.
      (void)fileIO_.Write(text.data() + from, int64_t(to - from));
      (void)fileIO_.Seek(0, SEEK_SET);
      fileCurrentPos_ = 0;
      from = to;
    }
  }
  if (to > from) (void)fileIO_.Write(text.data() + from, int64_t(to - from));  // as above
}

YLogAgent YLogBase::NewLogAgent() { return YLogAgent(shared_from_this()); }

}  // namespace ybase::ylog
