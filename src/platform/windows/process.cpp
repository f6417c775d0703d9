#include "platform/process.h"

#include "platform/windows/spawn.h"

namespace platform {

bool OutputNamesPid(std::string_view output, int64_t pid) {
  return output.find(std::to_string(pid)) != std::string_view::npos;
}

// `cmd /C tasklist /fi "PID eq N"` without a window; the process runs when
// the number appears in what the command prints.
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
