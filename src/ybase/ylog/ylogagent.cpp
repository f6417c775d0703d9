#include "ybase/ylog/ylogagent.h"

#include <ctime>

#include "platform/sysinfo.h"

namespace ybase::ylog {

std::string LinePrefix(std::chrono::system_clock::time_point when, int level, const std::string& prefix) {
  const auto since_epoch = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count();
  // The local-time conversion is done once a second per thread.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::tm tm{};
  const std::time_t t = std::time_t(secs.count());
  if (t != cachedSecond) {
    tm = platform::LocalTime(t);
    cachedSecond = t;
  }
  char head[64];
  std::snprintf(head, sizeof head, "%04d/%02d/%02dT%02d:%02d:%02d.%03d[%c][", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(millis), LevelPrint[level]);
  std::string line;
  line.reserve(256);
  line += head;
  line += prefix;
  line += ']';
  return line;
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
  return state_ && state_->base && level >= state_->level && level >= 0 && level <= LNotOutPut &&
         state_->base->Accepts(level);
}

}  // namespace ybase::ylog
