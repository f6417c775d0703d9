// The console copy of the log. Lines wait in a bounded queue for a thread of
// their own, so a console that takes nothing (a pipe nobody reads, a window
// whose output is held) never holds the log back: a line that finds the queue
// full is dropped from the console, and once the console takes lines again a
// line "console dropped N lines" says how many went.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ybase::ylog {

class ConsoleWriter {
 public:
  // Writes all of its text, waiting as long as the console makes it wait.
  using WriteFunction = std::function<void(std::string_view)>;

  static constexpr size_t kMaxQueuedBytes = 256 * 1024;

  explicit ConsoleWriter(WriteFunction write, size_t maxQueued = kMaxQueuedBytes);
  // A write that waits is left to end on its own; nothing queued is written after.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues one whole line, or drops it when the queue has no room for it.
  void Offer(std::string_view line);
  // Returns once every queued line is written, or once the console has
  // finished no write for `patience`.
  void Drain(std::chrono::milliseconds patience);

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  // Shared with the thread, which outlives this object while a write waits.
  std::shared_ptr<State> state_;
  std::thread thread_;  // started by the first line
};

// Writes to standard output and flushes it.
void WriteStdout(std::string_view text);

}  // namespace ybase::ylog
