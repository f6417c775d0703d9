#include "ybase/ylog/ylogbase.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "ybase/ylog/ylogagent.h"

namespace ybase::ylog {

namespace {
// How long the writer gathers lines before it writes them: well within the
// 50 ms a line may wait, and long enough to write many requests' lines at once.
constexpr auto kGatherTime = std::chrono::milliseconds(10);

// Memory for queued lines, recycled from the writer back to the logging
// threads. A line is made on one thread and freed on another, which is the
// allocator's slow path (and a lock it shares with the logging threads).
// Lines up to kLineBlock bytes, header included, take one block of that
// size; longer ones come from the allocator.
constexpr size_t kLineBlock = 384;
// Blocks kept for reuse, in the shared pool and the threads' caches together.
constexpr size_t kMaxKeptBlocks = 4096;

struct FreeBlock {
  FreeBlock* next;
};
// Blocks the writer gave back. Logging threads only ever take the whole
// list at once, so a block cannot come back under a taker's feet.
std::atomic<FreeBlock*> givenBack{nullptr};
std::atomic<size_t> keptBlocks{0};

void pushBlocks(FreeBlock* first, FreeBlock* last) {
  last->next = givenBack.load(std::memory_order_relaxed);
  while (!givenBack.compare_exchange_weak(last->next, first, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// A logging thread's blocks, handed back to the pool when the thread ends.
struct ThreadBlocks {
  FreeBlock* first = nullptr;
  ~ThreadBlocks() {
    if (first == nullptr) return;
    FreeBlock* last = first;
    while (last->next != nullptr) last = last->next;
    pushBlocks(first, last);
  }
};
thread_local ThreadBlocks threadBlocks;

void* takeLineMemory(size_t bytes) {
  if (bytes > kLineBlock) return ::operator new(bytes);
  ThreadBlocks& own = threadBlocks;
  if (own.first == nullptr) own.first = givenBack.exchange(nullptr, std::memory_order_acquire);
  if (FreeBlock* block = own.first) {
    own.first = block->next;
    keptBlocks.fetch_sub(1, std::memory_order_relaxed);
    return block;
  }
  return ::operator new(kLineBlock);
}
}  // namespace

std::shared_ptr<YLogBase> YLogBase::New() { return std::shared_ptr<YLogBase>(new YLogBase()); }

YLogBase::~YLogBase() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  queued_.notify_all();
  written_.notify_all();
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
  auto* queued = new (takeLineMemory(sizeof(QueuedLine) + line.size() + endSize))
      QueuedLine{nullptr, line.size() + endSize};
  std::memcpy(queued->text(), line.data(), line.size());
  std::memcpy(queued->text() + line.size(), endText, endSize);
  ++queuedCount_;
  const uint64_t queuedBytes = queuedBytes_ += queued->size;
  queued->next = queue_.load();
  while (!queue_.compare_exchange_weak(queued->next, queued)) {
  }
  if (queuedBytes > kMaxQueuedBytes) return waitForRoom();
  // Only a writer waiting for its first line is woken; one that is
  // gathering a batch takes this line with the others. Taking the lock
  // orders the wake-up after the writer's look at the queue.
  if (!writerIdle_.exchange(false)) return;
  std::lock_guard lock(mu_);
  queued_.notify_one();
}

void YLogBase::FreeLines::operator()(QueuedLine* first) const {
  FreeBlock* kept = nullptr;
  FreeBlock* keptLast = nullptr;
  size_t room = kMaxKeptBlocks - std::min(kMaxKeptBlocks, keptBlocks.load(std::memory_order_relaxed));
  size_t keeping = 0;
  while (first != nullptr) {
    QueuedLine* line = std::exchange(first, first->next);
    if (sizeof(QueuedLine) + line->size > kLineBlock || keeping == room) {
      ::operator delete(line);
      continue;
    }
    line->~QueuedLine();
    auto* block = new (line) FreeBlock{kept};
    if (kept == nullptr) keptLast = block;
    kept = block;
    ++keeping;
  }
  if (kept == nullptr) return;
  keptBlocks.fetch_add(keeping, std::memory_order_relaxed);
  pushBlocks(kept, keptLast);
}

YLogBase::Batch YLogBase::takeQueued() {
  QueuedLine* oldestFirst = nullptr;
  Batch batch;
  for (QueuedLine* top = queue_.exchange(nullptr); top != nullptr; ++batch.count) {
    batch.bytes += top->size;
    QueuedLine* older = std::exchange(top->next, oldestFirst);
    oldestFirst = std::exchange(top, older);
  }
  batch.lines.reset(oldestFirst);
  return batch;
}

void YLogBase::waitForRoom() {
  std::unique_lock lock(mu_);
  if (!writer_.joinable()) return;
  ++writerWaiters_;
  queued_.notify_one();
  written_.wait(lock, [&] { return queuedBytes_ <= kMaxQueuedBytes || ending_; });
  --writerWaiters_;
}

void YLogBase::Flush() {
  std::unique_lock lock(mu_);
  if (!writer_.joinable()) return;
  const uint64_t target = queuedCount_;
  ++writerWaiters_;
  queued_.notify_one();
  written_.wait(lock, [&] { return writtenCount_ >= target; });
  --writerWaiters_;
}

void YLogBase::writerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    writerIdle_ = true;
    queued_.wait(lock, [&] { return queue_.load() != nullptr || ending_; });
    writerIdle_ = false;
    // Lines of the next moments join this one, so a busy service writes a
    // few times a second rather than once per line.
    queued_.wait_for(lock, kGatherTime, [&] { return ending_ || writerWaiters_ > 0; });
    Batch batch = takeQueued();
    if (!batch.lines) return;
    lock.unlock();
    writeBatch(batch.lines.get());
    batch.lines.reset();
    lock.lock();
    writtenCount_ += batch.count;
    queuedBytes_ -= batch.bytes;
    written_.notify_all();
  }
}

void YLogBase::writeBatch(const QueuedLine* lines) {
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
    for (const QueuedLine* line = lines; line != nullptr; line = line->next) text += line->view();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  if (!toFile) return;
  std::lock_guard file_lock(fileMu_);
  if (!fileIO_.IsOpen()) return;
  // The file wraps to its start after the line that passes the limit.
  text.clear();
  for (const QueuedLine* line = lines; line != nullptr; line = line->next) {
    text += line->view();
    fileCurrentPos_ += int64_t(line->size);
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
