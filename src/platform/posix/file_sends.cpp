#include "platform/file_sends.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/blocking_wait.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

const Error& ErrStopped() {
  static const Error err = Error::New("server stopped");
  return err;
}

// A send handed to the sending thread, on the stack of the thread that
// waits for it. Until it is done, only the sending thread touches it.
struct Job {
  Job(NativeSocket s, NativeFile f, int64_t from, int64_t len)
      : socket(s), file(f), offset(from), left(len), progress(s) {}

  NativeSocket socket;
  NativeFile file;
  int64_t offset;
  int64_t left;
  int64_t sent = 0;
  SendProgress progress;
  Error err;
  bool done = false;  // under State::mu
  std::condition_variable finished;
};

}  // namespace

// One epoll set, edge-triggered: a socket is reported each time room comes
// back, and leaves the set when its send ends. The stop signal is in the set
// too.
struct FileSends::State {
  int epoll = -1;
  std::chrono::milliseconds stall_limit{0};
  std::mutex mu;
  std::unordered_set<Job*> jobs;  // under mu
  bool stopped = true;            // under mu: no thread sends (before Open, after the end)
  std::atomic<bool> closing = false;  // Close was called: the thread ends
  std::thread thread;

  void Run();
  // Sends what the socket takes; ends the job when all is sent or it fails.
  void Advance(Job& job);
  // Ends the jobs that made no progress for the stall limit.
  void EndStalled(Clock::time_point now);
  // Called with mu held.
  void Finish(Job& job, Error err);
};

FileSends::FileSends() : state_(std::make_unique<State>()) {}

FileSends::~FileSends() {
  Close();
  if (state_->epoll >= 0) ::close(state_->epoll);
}

void FileSends::Close() {
  state_->closing = true;
  if (state_->thread.joinable()) state_->thread.join();
}

Error FileSends::Open(const StopSignal& stop, std::chrono::milliseconds stall_limit) {
  State& state = *state_;
  state.stall_limit = stall_limit;
  state.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (state.epoll < 0) return ErrnoError("epoll_create1", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (stop.handle() >= 0 && ::epoll_ctl(state.epoll, EPOLL_CTL_ADD, int(stop.handle()), &ev) != 0) {
    return ErrnoError("epoll_ctl", errno);
  }
  {
    std::lock_guard lock(state.mu);
    state.stopped = false;
  }
  state.thread = std::thread([&state] { state.Run(); });
  return {};
}

Result<int64_t> FileSends::Send(NativeSocket s, NativeFile file, int64_t offset, int64_t len) {
  // What the socket takes now goes out at once; one call fills it.
  const auto first = SendFileSome(s, file, offset, len);
  if (first.err || first.value == len) return first;
  const int64_t sent = first.value;

  State& state = *state_;
  Job job(s, file, offset + sent, len - sent);
  BlockingWait wait;
  std::unique_lock lock(state.mu);
  if (state.stopped) return {sent, ErrStopped()};
  state.jobs.insert(&job);
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLET;
  ev.data.ptr = &job;
  if (::epoll_ctl(state.epoll, EPOLL_CTL_ADD, int(s), &ev) != 0) {
    state.jobs.erase(&job);
    return {sent, ErrnoError("epoll_ctl", errno)};
  }
  job.finished.wait(lock, [&] { return job.done; });
  return {sent + job.sent, job.err};
}

void FileSends::State::Run() {
  KeepBrokenPipesQuiet();
  // Stalls are looked for a few times within the limit.
  const auto tick = std::clamp<std::chrono::milliseconds>(stall_limit / 4, std::chrono::milliseconds(1),
                                                          std::chrono::milliseconds(1000));
  auto next_look = Clock::now() + tick;
  epoll_event events[64];
  bool stop_raised = false;
  while (!stop_raised && !closing) {
    const int n = ::epoll_wait(epoll, events, static_cast<int>(std::size(events)), static_cast<int>(tick.count()));
    for (int i = 0; i < n && !stop_raised; ++i) {
      Job* job = static_cast<Job*>(events[i].data.ptr);
      stop_raised = !job;
      {
        // A job is in the set from its hand-over to its end; taking the
        // lock also makes what its thread wrote before the hand-over seen
        // here.
        std::lock_guard lock(mu);
        if (!job || !jobs.count(job)) continue;
      }
      Advance(*job);
    }
    const auto now = Clock::now();
    if (now >= next_look) {
      EndStalled(now);
      next_look = now + tick;
    }
  }
  std::lock_guard lock(mu);
  stopped = true;
  for (Job* left : std::vector<Job*>(jobs.begin(), jobs.end())) Finish(*left, ErrStopped());
}

void FileSends::State::Advance(Job& job) {
  for (;;) {
    const auto n = SendFileSome(job.socket, job.file, job.offset, job.left);
    if (n.err || n.value == job.left) {
      job.sent += n.value;
      std::lock_guard lock(mu);
      Finish(job, n.err);
      return;
    }
    if (n.value == 0) return;
    job.offset += n.value;
    job.left -= n.value;
    job.sent += n.value;
    job.progress.Sent();
  }
}

void FileSends::State::EndStalled(Clock::time_point now) {
  std::lock_guard lock(mu);
  std::vector<Job*> stalled;
  for (Job* job : jobs) {
    if (now - job->progress.Check() >= stall_limit) stalled.push_back(job);
  }
  for (Job* job : stalled) Finish(*job, ErrTimeout());
}

void FileSends::State::Finish(Job& job, Error err) {
  ::epoll_ctl(epoll, EPOLL_CTL_DEL, int(job.socket), nullptr);
  jobs.erase(&job);
  job.err = std::move(err);
  job.done = true;
  job.finished.notify_one();
}

}  // namespace platform
