// A veskProxy child process on a free loopback port, with its own home
// directory, for integration tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "testutil.h"

namespace testsupport {

class ProxyUnderTest {
 public:
  // Starts veskProxy in front of `target` with the watchdog off; waits until
  // it listens. `extra_args` are added to the command line, `env` to its
  // environment.
  explicit ProxyUnderTest(const std::string& target, const std::vector<std::string>& extra_args = {},
                          const std::map<std::string, std::string>& env = {},
                          StdoutTo stdout_to = StdoutTo::kFile);
  ~ProxyUnderTest();

  // "http://127.0.0.1:PORT"
  std::string Url() const;
  int port() const { return port_; }
  const std::string& home() const { return home_; }
  std::string CacheDir() const { return home_ + "/.vesk/cache/"; }
  std::string LogText() const;
  // Waits until the log holds `text`; a failure shows how the log ends.
  ::testing::AssertionResult WaitForLog(const std::string& text,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Sends "exit" and waits for the process to end; its exit status.
  std::optional<int> Exit();
  ChildProcess& process() { return *process_; }

 private:
  TempDir root_;
  // A user name outside ASCII: every file the service makes has it in its path.
  const std::string home_ = root_ / "Zoë 张伟";
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
