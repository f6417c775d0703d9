/*
 * Hands log lines to a console thread through one string guarded by a mutex. Offer appends a line
 * and wakes the thread; run takes the whole string, writes it unlocked and signals Drain. Object
 * and thread both own the State, so either may end first.
 */
#include "ybase/ylog/yconsole.h"

#include <fmt/format.h>

#include <cstdio>

#include "ybase/ylog/ylogagent.h"

namespace ybase::ylog {

struct ConsoleWriter::State {
  WriteFunction write;
  size_t maxQueued = 0;
  std::mutex mu;
  std::condition_variable queuedOrEnding;
  std::condition_variable written;
  std::string queued;
  size_t writing = 0;  // bytes of the write in progress
  uint64_t dropped = 0;
  bool ending = false;
};

ConsoleWriter::ConsoleWriter(WriteFunction write, size_t maxQueued) : state_(std::make_shared<State>()) {
  state_->write = std::move(write);
  state_->maxQueued = maxQueued;
}

ConsoleWriter::~ConsoleWriter() {
  bool writing;
  {
    std::lock_guard lock(state_->mu);
    state_->ending = true;
    writing = state_->writing > 0;
  }
  state_->queuedOrEnding.notify_all();
  if (!thread_.joinable()) return;
  // An idle thread sees the end at once; one in a write that may never
  // return keeps the state alive by itself.
  if (writing) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ConsoleWriter::Offer(std::string_view line) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  std::string notice;
  if (s.dropped > 0) {
    LineBuffer text;
    AppendLinePrefix(text, std::chrono::system_clock::now(), LWarning, "log");
    fmt::format_to(std::back_inserter(text), "console dropped {} lines\n", s.dropped);
    notice.assign(text.data(), text.size());
  }
  // Bytes being written still count, so queued and in-flight text together stay within the limit.
  // The notice must fit too: with 55 bytes free, a 50-byte notice and an 8-byte line, the line is
  // dropped and counted.
  if (s.queued.size() + s.writing + notice.size() + line.size() > s.maxQueued) {
    ++s.dropped;
    return;
  }
  s.dropped = 0;
  s.queued += notice;
  s.queued += line;
  // The thread gets its own reference to the state and not this object, which may be gone while it
  // writes.
  if (!thread_.joinable()) thread_ = std::thread([state = state_] { run(state); });
  s.queuedOrEnding.notify_one();
}

void ConsoleWriter::Drain(std::chrono::milliseconds patience) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  while (!s.queued.empty() || s.writing > 0) {
    // Each finished write starts the patience anew, so the whole wait can last longer than that.
    if (s.written.wait_for(lock, patience) == std::cv_status::timeout) return;
  }
}

void ConsoleWriter::run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::string text;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.queuedOrEnding.wait(lock, [&] { return s.ending || !s.queued.empty(); });
    // The end wins over waiting text: what is still queued is discarded.
    if (s.ending) return;
    text.swap(s.queued);
    s.writing = text.size();
    lock.unlock();
    s.write(text);
    text.clear();
    lock.lock();
    s.writing = 0;
    s.written.notify_all();
  }
}

void WriteStdout(std::string_view text) {
  // The console cannot report its own failures to the log.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace ybase::ylog
