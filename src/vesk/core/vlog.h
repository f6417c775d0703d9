// The service log: one base for the process and the default agent "VCS".
#pragma once

#include <memory>
#include <string>

#include "ybase/ylog/ylogagent.h"
#include "ybase/ylog/ylogbase.h"

namespace vesk {

inline const char* const kProxyVersion = "vesk proxy 2.12.3";

struct VLog {
  std::shared_ptr<ybase::ylog::YLogBase> logBase;
  ybase::ylog::YLogAgent logAgent;
};

// Creates the service log on the first call ("veskproxy.txt" in `log_dir`,
// 1 MiB wrap, console and file on, started); later calls return the same log.
const VLog& LL(const std::string& log_dir);
// The default agent and the base; missing before the first LL.
ybase::ylog::YLogAgent LA();
std::shared_ptr<ybase::ylog::YLogBase> LB();

// A file name for a log prefix: names longer than 40 bytes become "--" and
// their last 16 bytes.
std::string LogBaseName(const std::string& base_name);

}  // namespace vesk
