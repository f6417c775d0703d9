// The machine's network interfaces with their hardware addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

struct NetInterface {
  int index = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;  // empty when the interface has none
};

// Every interface, up or down, in the order the system lists them.
Result<std::vector<NetInterface>> ListNetInterfaces();

}  // namespace platform
