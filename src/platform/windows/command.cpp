/*
 * Runs a program or batch script to its end, returning the first error met in finding, starting or
 * awaiting it.
 */
#include "platform/command.h"

#include "platform/windows/spawn.h"

namespace platform {

// Without a console window; the standard streams go to the null device.
Error RunAndWait(const std::string& program, const std::vector<std::string>& args) {
  const auto found = win::LookPath(program);
  if (found.err) return found.err;
  // Argument 0 stays as the caller wrote it; the path found is passed separately.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const win::Handle null = win::NullDevice();
  if (!null.valid()) return win::LastError("open NUL");
  auto started = win::Spawn(found.value, argv, null.get(), null.get(), null.get(), CREATE_NO_WINDOW);
  if (started.err) return started.err;
  return win::WaitExit(started.value);
}

// /C makes cmd exit once the script ends, which ends the wait.
Error RunScript(const std::string& name) { return RunAndWait("cmd", {"/C", name + ".bat"}); }

}  // namespace platform
