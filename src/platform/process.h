// Processes: whether one exists, and starting one that runs on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// Whether the process numbered `pid` exists. A process that exists but may
// not be signalled by us still counts. Process 0 belongs to the system and
// always exists; negative numbers and numbers beyond the system's range
// name no process.
// On Windows the answer comes from `tasklist /fi "PID eq N"` run through
// cmd: the process runs when the output lists its number.
Result<bool> ProcessExists(int64_t pid);

#if defined(_WIN32)
// Whether tasklist's `output` lists process `pid` in its process number column.
bool OutputNamesPid(std::string_view output, int64_t pid);
#endif

// Starts the program at `path` with `args` (argument 0 is `path`) and does
// not wait for it: it runs in a session of its own, keeps our environment and
// current directory, and its standard streams are not connected. Returns the
// error when the program could not be started.
Error StartDetached(const std::string& path, const std::vector<std::string>& args);

}  // namespace platform
