// A light log front with a prefix and a minimum level. A default-constructed
// agent is the missing agent: every operation on it does nothing.
#pragma once

#include <fmt/printf.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "ybase/ylog/ylogbase.h"

namespace ybase::ylog {

// A line is built on the caller's stack; only a longer one needs the heap.
using LineBuffer = fmt::basic_memory_buffer<char, 1024>;

// Appends "%04d/%02d/%02dT%02d:%02d:%02d.%03d[%c][%s]" for a time in local time.
void AppendLinePrefix(LineBuffer& line, std::chrono::system_clock::time_point when, int level,
                      const std::string& prefix);

// Log arguments pass through as they are, except errors, which print their text.
template <typename T>
const T& logArg(const T& value) {
  return value;
}
inline const std::string& logArg(const platform::Error& err) { return err.Text(); }

class YLogAgent {
 public:
  YLogAgent() = default;
  explicit YLogAgent(std::shared_ptr<YLogBase> base);

  explicit operator bool() const { return state_ != nullptr; }
  void SetPrefix(std::string prefix);
  void SetLevel(int level);
  const std::string& Prefix() const;

  template <typename... Args>
  void Print(const char* format, const Args&... args) const { ouput(LNormal, format, args...); }
  template <typename... Args>
  void WarnPrint(const char* format, const Args&... args) const { ouput(LWarning, format, args...); }
  template <typename... Args>
  void ErrorPrint(const char* format, const Args&... args) const { ouput(LError, format, args...); }

  template <typename... Args>
  void ouput(int level, const char* format, const Args&... args) const {
    if (!enabled(level)) return;
    LineBuffer line;
    AppendLinePrefix(line, std::chrono::system_clock::now(), level, state_->prefix);
    const size_t prefixSize = line.size();
    try {
      // fmt's public printf calls return a new string; its inner step formats into this buffer.
      fmt::detail::vprintf(line, fmt::string_view(format), fmt::printf_args(fmt::make_printf_args(logArg(args)...)));
    } catch (const std::exception&) {
      // A malformed format is logged as written, without what was formatted before the fault.
      line.resize(prefixSize);
      line.append(std::string_view(format));
    }
    state_->base->Output(level, std::string_view(line.data(), line.size()));
  }

 private:
  bool enabled(int level) const;

  struct State {
    std::shared_ptr<YLogBase> base;
    std::string prefix;
    int level = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ybase::ylog

namespace ybase::ylog {
// A new agent on `base`, or the missing agent when there is no base.
inline YLogAgent NewLogAgent(const std::shared_ptr<YLogBase>& base) { return base ? base->NewLogAgent() : YLogAgent(); }
}  // namespace ybase::ylog
