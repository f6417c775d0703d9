/*
 * Starts child processes with chosen standard handles and reports how they ended. A caller finds
 * the program along PATH, gives Spawn that path with an argument list, and passes the process
 * information it gets back to WaitExit. Spawn joins the arguments into one command line, since
 * Windows hands a process a single string. The returned structure carries two open handles, so a
 * caller that does not wait closes both itself.
 */
#include "platform/windows/spawn.h"

#include <algorithm>
#include <memory>

#include "platform/paths.h"
#include "platform/sysinfo.h"

namespace platform::win {

// PATH entries are searched one at a time: given the whole list, SearchPathW
// would take an empty or relative entry (".") as the working directory.
Result<std::wstring> LookPath(const std::string& program) {
  const std::string path = GetEnv("PATH");
  const std::wstring name = Widen(program);
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // For the last entry `end` is path.size(), so `start` lands one past it and the loop ends.
    start = end + 1;
    std::erase(dir, '"');  // an entry may be quoted
    if (!IsAbsPath(dir)) continue;
    wchar_t found[MAX_PATH * 4];
    const DWORD n =
        ::SearchPathW(Widen(dir).c_str(), name.c_str(), L".exe", DWORD(std::size(found)), found, nullptr);
    // When the buffer is too small SearchPathW returns the size it needs, so such a result counts
    // as no match and the next entry is tried.
    if (n > 0 && n < std::size(found)) return {found, {}};
  }
  return {{}, Error::New("exec: \"" + program + "\": executable file not found in %PATH%")};
}

std::wstring CommandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& arg : args) {
    if (!line.empty()) line.push_back(L' ');
    const std::wstring w = Widen(arg);
    // An empty argument goes on to the quoted form and becomes "", as otherwise it would vanish
    // from the line.
    if (!w.empty() && w.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += w;
      continue;
    }
    // Quoted: backslashes are literal unless they precede a quote, where
    // they and the quote are escaped.
    line.push_back(L'"');
    size_t slashes = 0;
    for (wchar_t c : w) {
      if (c == L'\\') {
        ++slashes;
        continue;
      }
      // For a\"b one backslash is pending at the quote, so 1 * 2 + 1 = 3 are written before it; in
      // a\b c the one before b stays single.
      line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
      slashes = 0;
      line.push_back(c);
    }
    line.append(slashes * 2, L'\\');
    line.push_back(L'"');
  }
  return line;
}

Result<PROCESS_INFORMATION> Spawn(const std::wstring& app, const std::vector<std::string>& args, HANDLE in,
                                  HANDLE out, HANDLE err, DWORD flags) {
  // The attribute list keeps a pointer to this array rather than a copy, so it has to live,
  // unchanged, until the process is created.
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    // CreateProcessW rejects a list that names a handle twice, and ProcessExists passes one pipe
    // end as both output and error.
    if (h && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  std::unique_ptr<char[]> attr_storage;
  if (!inherit.empty()) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    // Only the standard handles are handed down, not our sockets or files.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    // The call above, made without a buffer, only reports the size needed.
    attr_storage.reset(new char[size]);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.get());
    if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return {{}, LastError("fork/exec " + Narrow(app))};
    }
  }
  // CreateProcessW may write into its command line, so it gets a mutable string of its own.
  std::wstring line = CommandLine(args);
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                                   flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                                   nullptr, &si.StartupInfo, &pi);
  // Read before the attribute list is deleted, as that call could replace the code.
  const DWORD code = ::GetLastError();
  if (si.lpAttributeList) ::DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return {{}, WinError("fork/exec " + Narrow(app), code)};
  return {pi, {}};
}

Handle NullDevice() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr));
}

Error WaitExit(const PROCESS_INFORMATION& pi) {
  // Takes over both handles, so they are closed on every return and the caller must not use `pi`
  // afterwards.
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (::WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0) return LastError("wait");
  DWORD code = 0;
  if (!::GetExitCodeProcess(pi.hProcess, &code)) return LastError("wait");
  return code == 0 ? Error() : Error::New("exit status " + std::to_string(code));
}

}  // namespace platform::win
