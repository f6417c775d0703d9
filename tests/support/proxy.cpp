#include "proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testsupport {

namespace {
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

ProxyUnderTest::ProxyUnderTest(const std::string& target, const std::vector<std::string>& extra_args,
                               const std::map<std::string, std::string>& env, StdoutTo stdout_to) {
  std::filesystem::create_directory(home_);
  std::map<std::string, std::string> child_env = env;
  child_env["HOME"] = home_;
  // VESK_WINE names wine: the Windows build's program is started under it,
  // with the same home (wine passes a Windows HOME as WINEHOME). Wine reads
  // the environment in the locale's character set: UTF-8, like the home's name.
  const char* wine = std::getenv("VESK_WINE");
  if (wine) {
    child_env["WINEHOME"] = "Z:" + home_;
    child_env["LC_ALL"] = "C.UTF-8";
  }
  // A free port can be taken by another test's process before this one
  // binds it; then another port is tried. Being reachable is not enough:
  // the other process would answer too, so the service's own log must say
  // that it listens.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> argv{"-h", target, "-p", std::to_string(port_), "-w", "0"};
    if (wine) {
      argv.insert(argv.begin(), {wine, BinDir() + "/veskProxy.exe"});
    } else {
      argv.insert(argv.begin(), BinDir() + "/veskProxy");
    }
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<ChildProcess>(argv, child_env, home_, stdout_to);
    const bool settled = WaitUntil(
        [&] { return LogText().find("VProxyRun success\n") != std::string::npos || !process_->Running(); },
        std::chrono::seconds(20));
    if (settled && process_->Running() && accepts(port_)) return;
    if (LogText().find("VProxyRun error:") == std::string::npos) break;
    process_->Kill();
  }
  throw std::runtime_error("veskProxy did not start: " + process_->Output());
}

ProxyUnderTest::~ProxyUnderTest() {
  process_->Kill();
  // Sanitizer reports of the child (e.g. data races in a ThreadSanitizer
  // build) fail the test that ran it.
  const std::string output = process_->Output();
  for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:"}) {
    if (const auto at = output.find(report); at != std::string::npos) {
      ADD_FAILURE() << "veskProxy reported:\n" << output.substr(at, 20000);
      break;
    }
  }
}

std::string ProxyUnderTest::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ProxyUnderTest::LogText() const { return ReadFile(home_ + "/.vesk/logs/veskproxy.txt"); }

::testing::AssertionResult ProxyUnderTest::WaitForLog(const std::string& text,
                                                      std::chrono::milliseconds timeout) const {
  if (WaitUntil([&] { return LogText().find(text) != std::string::npos; }, timeout)) {
    return ::testing::AssertionSuccess();
  }
  constexpr size_t kShownTail = 6000;
  const std::string log = LogText();
  return ::testing::AssertionFailure() << "\"" << text << "\" not logged within " << timeout.count()
                                       << " ms; the log ends with:\n"
                                       << log.substr(log.size() - std::min(log.size(), kShownTail));
}

std::optional<int> ProxyUnderTest::Exit() {
  process_->WriteStdin("exit\n");
  return process_->Wait();
}

}  // namespace testsupport
