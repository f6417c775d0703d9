#include "ybase/ylog/ylogbase.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "ybase/ylog/ylogagent.h"

namespace ybase::ylog {

namespace {
// How long the writer gathers lines before it writes them: well within the
// 50 ms a line may wait, and long enough to write many requests' lines at once.
constexpr auto kGatherTime = std::chrono::milliseconds(10);
}  // namespace

std::shared_ptr<YLogBase> YLogBase::New() { return std::shared_ptr<YLogBase>(new YLogBase()); }

YLogBase::~YLogBase() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  queued_.notify_all();
  if (writer_.joinable()) writer_.join();
  (void)takeQueued();  // lines that came after the writer's end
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

void YLogBase::Output(int level, std::string line) {
  if (line.empty()) return;
  // Entries never run together, even when a caller's text lacks its line feed.
  if (line.back() != '\n') line += '\n';
  // A line can carry request data of any size: keep its head and say how
  // much went.
  if (const size_t text = line.size() - 1; text > kMaxLineBytes) {
    line.resize(kMaxLineBytes);
    line += "...[cut " + std::to_string(text - kMaxLineBytes) + " bytes]\n";
  }
  if (!isStart_ || !Accepts(level)) return;
  auto* queued = new QueuedLine{std::move(line)};
  ++queuedCount_;
  queued->next = queue_.load();
  while (!queue_.compare_exchange_weak(queued->next, queued)) {
  }
  // Only a writer waiting for its first line is woken; one that is
  // gathering a batch takes this line with the others. Taking the lock
  // orders the wake-up after the writer's look at the queue.
  if (!writerIdle_.exchange(false)) return;
  std::lock_guard lock(mu_);
  queued_.notify_one();
}

std::vector<std::string> YLogBase::takeQueued() {
  std::vector<std::string> lines;
  for (QueuedLine* top = queue_.exchange(nullptr); top != nullptr;) {
    lines.push_back(std::move(top->text));
    delete std::exchange(top, top->next);
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

void YLogBase::Flush() {
  std::unique_lock lock(mu_);
  if (!writer_.joinable()) return;
  const uint64_t target = queuedCount_;
  ++flushWaiters_;
  queued_.notify_one();
  written_.wait(lock, [&] { return writtenCount_ >= target; });
  --flushWaiters_;
}

void YLogBase::writerLoop() {
  std::vector<std::string> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    writerIdle_ = true;
    queued_.wait(lock, [&] { return queue_.load() != nullptr || ending_; });
    writerIdle_ = false;
    // Lines of the next moments join this one, so a busy service writes a
    // few times a second rather than once per line.
    queued_.wait_for(lock, kGatherTime, [&] { return ending_ || flushWaiters_ > 0; });
    batch = takeQueued();
    if (batch.empty()) return;
    lock.unlock();
    writeBatch(batch);
    lock.lock();
    writtenCount_ += batch.size();
    batch.clear();
    written_.notify_all();
  }
}

void YLogBase::writeBatch(const std::vector<std::string>& lines) {
  bool toConsole, toFile;
  int64_t limit;
  {
    std::lock_guard lock(mu_);
    toConsole = stdOutputOn_;
    toFile = fileOutputOn_;
    limit = fileMaxLimit_;
  }
  std::string text;
  if (toConsole) {
    for (const std::string& line : lines) text += line;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  if (!toFile) return;
  std::lock_guard file_lock(fileMu_);
  if (!fileIO_.IsOpen()) return;
  // The file wraps to its start after the line that passes the limit.
  text.clear();
  for (const std::string& line : lines) {
    text += line;
    fileCurrentPos_ += int64_t(line.size());
    if (fileCurrentPos_ > limit) {
      // The log cannot report its own failures; a line lost is lost.
      (void)fileIO_.Write(text.data(), int64_t(text.size()));
      (void)fileIO_.Seek(0, SEEK_SET);
      fileCurrentPos_ = 0;
      text.clear();
    }
  }
  if (!text.empty()) (void)fileIO_.Write(text.data(), int64_t(text.size()));  // as above
}

YLogAgent YLogBase::NewLogAgent() { return YLogAgent(shared_from_this()); }

}  // namespace ybase::ylog
