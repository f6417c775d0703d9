// veskProxy: the command-line front end of the caching proxy service.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/flags.h"
#include "platform/sysinfo.h"
#include "vesk/core/vproxy.h"

namespace {

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

enum class LineRead { kLine, kEnd };

// Reads one line of at most 65536 bytes; a longer line counts as a failure.
LineRead readLine(std::string& line) {
  constexpr size_t kMaxLine = 65536;
  line.clear();
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF) return line.empty() ? LineRead::kEnd : LineRead::kLine;
    if (c == '\n') break;
    line.push_back(char(c));
    if (line.size() > kMaxLine) return LineRead::kEnd;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineRead::kLine;
}

}  // namespace

int main(int argc, char** argv) {
  // Every client connection takes a descriptor; the server's connection cap
  // follows from this limit.
  platform::RaiseOpenFileLimit();
  say("main start\n");
  const std::vector<std::string> args = platform::ProgramArgs(argc, argv);
  const std::string program = args.empty() ? "veskProxy" : args[0];
  const vesk::ServiceDirs dirs = vesk::FindServiceDirs(program);
  say("Home dir: " + dirs.home + "\n");

  std::string target_host, user_id, enterprise_id, cache_path;
  int64_t port = 0, watchdog = 0, screen = 0;
  platform::FlagSet flags(program);
  flags.StringVar(&target_host, "h", VESK_DEFAULT_TARGET_HOST, "proxy target");
  flags.StringVar(&user_id, "u", "", "userId");
  flags.StringVar(&enterprise_id, "e", "", "enterpriseId");
  flags.StringVar(&cache_path, "d", dirs.cache_dir, "cachePath");
  flags.IntVar(&port, "p", 8876, "proxyPort");
  flags.IntVar(&watchdog, "w", 1, "watchdog");
  flags.IntVar(&screen, "s", 0, "screenNO");
  platform::ParseOrExit(flags, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));

  // Init and the settings cannot fail here: every key is known and every
  // number was parsed above. A failed start is in the log; the process
  // still waits for "exit", as its launcher expects.
  (void)vesk::VProxyInit(dirs.log_dir);
  (void)vesk::VProxySetConfig("targetHost", target_host);
  (void)vesk::VProxySetConfig("cachePath", cache_path);
  (void)vesk::VProxySetConfig("proxyPort", std::to_string(port));
  (void)vesk::VProxySetConfig("watchdog", std::to_string(watchdog));
  (void)vesk::VProxySetConfig("userId", user_id);
  (void)vesk::VProxySetConfig("enterpriseId", enterprise_id);
  (void)vesk::VProxySetConfig("screenNO", std::to_string(screen));
  (void)vesk::VProxyRun();

  std::string line;
  while (readLine(line) == LineRead::kLine) {
    if (line == "exit") {
      (void)vesk::VProxyExit();  // always succeeds
      say("main end\n");
      return 0;
    }
    say("input exit, stop process.\n");
  }
  // Input is gone: keep serving until the process is killed.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
