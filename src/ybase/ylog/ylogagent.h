// A light log front with a prefix and a minimum level. A default-constructed
// agent is the missing agent: every operation on it does nothing.
#pragma once

#include <fmt/printf.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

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

// An argument as the quick formatter takes it: text for "%s", a number for
// "%d", or a kind that only fmt's printf formats.
struct QuickArg {
  enum Kind : unsigned char { kOther, kText, kNumber } kind = kOther;
  std::string_view text;
  long long number = 0;
};

template <typename T>
QuickArg quickArg(const T& value) {
  using Plain = std::remove_cv_t<T>;
  constexpr bool isChar = std::is_same_v<Plain, char> || std::is_same_v<Plain, signed char> ||
                          std::is_same_v<Plain, unsigned char> || std::is_same_v<Plain, wchar_t> ||
                          std::is_same_v<Plain, char8_t> || std::is_same_v<Plain, char16_t> ||
                          std::is_same_v<Plain, char32_t>;
  if constexpr (std::is_integral_v<Plain> && !std::is_same_v<Plain, bool> && !isChar) {
    // printf's "%d" takes the value as a signed number of its own width, at least an int's.
    if constexpr (sizeof(Plain) <= sizeof(int)) return {QuickArg::kNumber, {}, static_cast<int>(value)};
    return {QuickArg::kNumber, {}, static_cast<long long>(value)};
  } else if constexpr (std::is_pointer_v<std::decay_t<T>> &&
                       std::is_convertible_v<std::decay_t<T>, const char*>) {
    const char* text = value;
    if (text == nullptr) return {};
    return {QuickArg::kText, std::string_view(text)};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {QuickArg::kText, std::string_view(value)};
  } else {
    return {};
  }
}

// Appends `format` with its "%s", "%d" and "%%" filled from `args`, the common
// case of a log line, without fmt's general machinery. False, with `line`
// partly appended, for any other directive or a missing or unfitting argument.
bool AppendQuick(LineBuffer& line, std::string_view format, std::span<const QuickArg> args);

// Appends `format` filled printf-style from `args`; a malformed format is
// appended as written, without what was formatted before the fault.
template <typename... Args>
void AppendFormatted(LineBuffer& line, const char* format, const Args&... args) {
  const size_t start = line.size();
  const QuickArg quick[sizeof...(Args) + 1] = {quickArg(logArg(args))...};
  if (AppendQuick(line, format, std::span(quick, sizeof...(Args)))) return;
  line.resize(start);
  try {
    // fmt's public printf calls return a new string; its inner step formats into this buffer.
    fmt::detail::vprintf(line, fmt::string_view(format), fmt::printf_args(fmt::make_printf_args(logArg(args)...)));
  } catch (const std::exception&) {
    line.resize(start);
    line.append(std::string_view(format));
  }
}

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
    AppendFormatted(line, format, args...);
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
