// A stand-in for the NW.js runtime in the launcher's tests under wine.
// Writes its arguments after argument 0, one a line in UTF-8, to its own
// path + ".args"; stays while its path + ".linger" exists; writes its path +
// ".ended" as it ends. Given "--hold-lock=NAME" as its first argument it
// first takes the single-instance lock NAME and holds it while it stays.
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/sysinfo.h"
#include "platform/windows/wide.h"

namespace {

void writeFile(const std::string& path, const std::string& text) {
  auto file = platform::File::Open(path, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate);
  if (!file.err) [[maybe_unused]] auto n = file.value.Write(text.data(), int64_t(text.size()));
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const std::vector<std::string> args = platform::ProgramArgs(0, nullptr);
  const std::string self = platform::ExecutablePath();
  const std::string lockOption = "--hold-lock=";
  std::optional<platform::InstanceLock> lock;
  if (args.size() > 1 && args[1].starts_with(lockOption)) {
    lock.emplace(platform::InstanceLock::Acquire(args[1].substr(lockOption.size())));
  }

  std::string lines;
  for (size_t i = 1; i < args.size(); ++i) lines += args[i] + "\n";
  // Written whole, then renamed, so the test never reads a part.
  writeFile(self + ".args.tmp", lines);
  // A failed rename shows as arguments that never appear.
  if (platform::RenameFile(self + ".args.tmp", self + ".args")) return 1;

  while (platform::PathExists(self + ".linger")) ::Sleep(20);
  writeFile(self + ".ended", "");
  return 0;
}
