/*
 * Builds the text of a log line and decides whether an agent may log. The agent's ouput asks
 * enabled first, then appends prefix and message to one buffer and passes it to the base. Copies
 * of an agent share one state, so a prefix or level set on one shows in all.
 */
#include "ybase/ylog/ylogagent.h"

#include <algorithm>
#include <ctime>

#include "platform/sysinfo.h"

namespace ybase::ylog {

void AppendLinePrefix(LineBuffer& line, std::chrono::system_clock::time_point when, int level,
                      const std::string& prefix) {
  const auto since_epoch = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count();
  // The date and time up to the second are formatted once a second per thread.
  thread_local std::time_t cachedSecond = -1;
  thread_local char secondText[64];  // "YYYY/MM/DDTHH:MM:SS."
  const std::time_t t = std::time_t(secs.count());
  if (t != cachedSecond) {
    const std::tm tm = platform::LocalTime(t);
    std::snprintf(secondText, sizeof secondText, "%04d/%02d/%02dT%02d:%02d:%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = t;
  }
  const int ms = int(millis);
  // 47 ms gives '0', '4', '7'. The level indexes LevelPrint unchecked, so callers must pass a
  // valid one; for agents enabled has tested the range.
  const char tail[] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), '[', LevelPrint[level], ']', '['};
  line.append(std::string_view(secondText));
  line.append(tail, tail + sizeof tail);
  line.append(prefix);
  line.push_back(']');
}

// Cuts the format down from the front, one directive at a time; arguments left over at the end are
// ignored. "%d of %5d" with 3 and 7 appends "3 of ", then fails at the '5', and AppendFormatted
// cuts the line back before it turns to fmt.
bool AppendQuick(LineBuffer& line, std::string_view format, std::span<const QuickArg> args) {
  size_t next = 0;
  for (;;) {
    const size_t percent = format.find('%');
    // Without a '%' the position is npos, and min takes the whole rest.
    line.append(format.substr(0, std::min(percent, format.size())));
    if (percent == std::string_view::npos) return true;
    if (percent + 1 == format.size()) return false;
    const char directive = format[percent + 1];
    format.remove_prefix(percent + 2);
    if (directive == '%') {
      line.push_back('%');
      continue;
    }
    if (next == args.size()) return false;
    const QuickArg& arg = args[next++];
    if (directive == 's' && arg.kind == QuickArg::kText) {
      line.append(arg.text);
    } else if (directive == 'd' && arg.kind == QuickArg::kNumber) {
      const fmt::format_int number(arg.number);
      line.append(number.data(), number.data() + number.size());
    } else {
      return false;
    }
  }
}

YLogAgent::YLogAgent(std::shared_ptr<YLogBase> base) : state_(std::make_shared<State>()) {
  state_->base = std::move(base);
}

void YLogAgent::SetPrefix(std::string prefix) {
  if (state_) state_->prefix = std::move(prefix);
}

void YLogAgent::SetLevel(int level) {
  if (state_) state_->level = level;
}

const std::string& YLogAgent::Prefix() const {
  static const std::string none;
  return state_ ? state_->prefix : none;
}

bool YLogAgent::enabled(int level) const {
  // Order matters: the pointers are tested before they are followed. The base's own minimum
  // applies on top of the agent's.
  return state_ && state_->base && level >= state_->level && level >= 0 && level <= LNotOutPut &&
         state_->base->Accepts(level);
}

}  // namespace ybase::ylog
