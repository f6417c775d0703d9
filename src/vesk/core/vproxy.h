// The service's lifecycle: init, configure, run, exit.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace vesk {

platform::Error VProxyInit(const std::string& log_dir);
platform::Error VProxySetConfig(const std::string& key, const std::string& value);
platform::Error VProxyRun();
platform::Error VProxyExit();

// Where the service keeps its files.
struct ServiceDirs {
  std::string home;       // "" when none was found
  std::string cache_dir;  // ends with the separator
  std::string log_dir;
};
// HOME, else USERPROFILE, else HOMEDRIVE + HOMEPATH; without a home the
// directory of `program_path` holds the cache and the log.
ServiceDirs FindServiceDirs(const std::string& program_path);

}  // namespace vesk
