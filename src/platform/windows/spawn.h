// Starting programs on Windows: the search along PATH, the command line
// built from separate arguments, and CreateProcessW with chosen standard
// handles and no console window.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/windows/wide.h"

namespace platform::win {

// The first "program.exe" (or `program` itself when it has an extension) in
// an absolute directory of PATH. The working directory is never searched,
// not even through an empty or relative PATH entry.
Result<std::wstring> LookPath(const std::string& program);

// The command line that hands `args` unchanged to a program that splits its
// line the way the C runtime does.
std::wstring CommandLine(const std::vector<std::string>& args);

// Starts `app` with `args` (argument 0 included) and the three standard
// handles (null: none); only these handles are inherited. `flags` are
// added to the creation flags.
Result<PROCESS_INFORMATION> Spawn(const std::wstring& app, const std::vector<std::string>& args, HANDLE in,
                                  HANDLE out, HANDLE err, DWORD flags);

// An inheritable handle of the null device.
Handle NullDevice();

// Waits for the process to end; "exit status N" when it ended with N != 0.
Error WaitExit(const PROCESS_INFORMATION& pi);

}  // namespace platform::win
