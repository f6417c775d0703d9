// Running a program or a script of the deployment and waiting for its end.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// Runs `program`, looked up along PATH (never relative to the working
// directory), with `args` after it, our environment and working directory,
// and the standard streams on the null device; waits for its end. The error
// names what failed: the start, "exit status N" or "signal: NAME".
Error RunAndWait(const std::string& program, const std::vector<std::string>& args);

// Runs the script `name` of the working directory with the system's command
// interpreter ("sh name.sh" here, "cmd /C name.bat" on Windows) and waits for it.
Error RunScript(const std::string& name);

}  // namespace platform
