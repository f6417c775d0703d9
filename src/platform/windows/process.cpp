#include "platform/process.h"

#include <algorithm>

#include "platform/windows/spawn.h"

namespace platform {

// tasklist prints a table: a header, a line of "=" runs under its columns,
// then a row per process with the image name (which may hold blanks and
// digits) in the first column and the process number in the second. Only
// that second field counts: the number may also be part of another figure,
// such as the session number or the memory use "12,345 K".
bool OutputNamesPid(std::string_view output, int64_t pid) {
  const std::string number = std::to_string(pid);
  size_t pidColumn = std::string_view::npos;  // where the rows' second column begins
  while (!output.empty()) {
    const size_t end = std::min(output.find('\n'), output.size());
    std::string_view line = output.substr(0, end);
    output.remove_prefix(std::min(end + 1, output.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (pidColumn == std::string_view::npos) {
      if (line.starts_with('=') && line.find_first_not_of("= ") == std::string_view::npos) pidColumn = line.find(' ');
      continue;
    }
    if (line.size() <= pidColumn) continue;
    std::string_view field = line.substr(pidColumn);
    field.remove_prefix(std::min(field.find_first_not_of(' '), field.size()));
    if (field.substr(0, field.find(' ')) == number) return true;
  }
  return false;
}

// `cmd /C tasklist /fi "PID eq N"` without a window; the process runs when
// the command lists the number.
Result<bool> ProcessExists(int64_t pid) {
  const auto cmd = win::LookPath("cmd");
  if (cmd.err) return {false, cmd.err};
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return {false, win::LastError("pipe")};
  win::Handle reader(read_end);
  win::Handle writer(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  const win::Handle null = win::NullDevice();
  auto started = win::Spawn(cmd.value, {"cmd", "/C", "tasklist", "/fi", "PID eq " + std::to_string(pid)}, null.get(),
                            writer.get(), writer.get(), CREATE_NO_WINDOW);
  // Our copy of the write end goes, so the read below ends with the child.
  writer.reset();
  if (started.err) return {false, started.err};
  std::string output;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(reader.get(), buf, sizeof buf, &n, nullptr) && n > 0) output.append(buf, n);
  if (Error err = win::WaitExit(started.value)) return {false, err};
  return {OutputNamesPid(output, pid), {}};
}

// Detached from our console, in a process group of its own; nothing of ours
// is inherited.
Error StartDetached(const std::string& path, const std::vector<std::string>& args) {
  auto started = win::Spawn(win::Widen(path), args, nullptr, nullptr, nullptr,
                            DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
  if (started.err) return started.err;
  ::CloseHandle(started.value.hThread);
  ::CloseHandle(started.value.hProcess);
  return {};
}

}  // namespace platform
