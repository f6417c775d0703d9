#include "vesk/preload/logger.h"

#include <mutex>

namespace vesk::preload {

namespace {
// Init may run while job tasks log, so the agent is swapped under a lock.
std::mutex loggerMu;
ybase::ylog::YLogAgent& loggerAgent() {
  // Never destroyed: detached tasks use it until the process ends.
  static auto* const agent = new ybase::ylog::YLogAgent;
  return *agent;
}
}  // namespace

void Init(const std::shared_ptr<ybase::ylog::YLogBase>& base) {
  auto agent = ybase::ylog::NewLogAgent(base);
  agent.SetPrefix("PR");
  std::lock_guard lock(loggerMu);
  loggerAgent() = agent;
}

ybase::ylog::YLogAgent logger() {
  std::lock_guard lock(loggerMu);
  return loggerAgent();
}

}  // namespace vesk::preload
