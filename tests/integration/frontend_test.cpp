/*
 * Runs the veskProxy binary as a child process and checks its command line, its standard input and
 * its log through exit status, output and files. Each test gives the child a temporary HOME, so
 * the log lands in a fresh directory. Tests that let the proxy start also pass it a free port.
 */
#include <gtest/gtest.h>

#include <regex>

#include "../support/process.h"
#include "../support/testutil.h"

namespace {

using testsupport::ChildProcess;

std::string proxyPath() { return testsupport::BinDir() + "/veskProxy"; }

TEST(IntegrationFrontEnd, HelpAndBadOptions) {
  testsupport::TempDir home;
  const struct {
    std::vector<std::string> args;
    int status;
    // A part of the expected output, so the text around it may vary.
    const char* output;
  } cases[] = {
      {{"-help"}, 0, "Usage of "},
      {{"--help"}, 0, "  -h string\n    \tproxy target"},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-p", "88x"}, 2, "invalid value \"88x\" for flag -p"},
      {{"-p"}, 2, "flag needs an argument: -p"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{proxyPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess proxy(argv, {{"HOME", home.path()}});
    // Waiting first means the process has ended before its output is searched.
    EXPECT_EQ(proxy.Wait(), c.status) << c.args[0];
    EXPECT_NE(proxy.Output().find(c.output), std::string::npos) << proxy.Output();
  }
}

TEST(IntegrationFrontEnd, ExitOnStdinAndLogFile) {
  testsupport::TempDir home;
  const int port = testsupport::FreePort();
  ChildProcess proxy({proxyPath(), "-p", std::to_string(port), "-w", "0", "-h", "http://127.0.0.1:9"},
                     {{"HOME", home.path()}});
  proxy.WriteStdin("stop\nEXIT\n");
  // Each line is answered; log lines of other threads may come between them.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    const std::string out = proxy.Output();
    const std::string answer = "input exit, stop process.\n";
    const size_t first = out.find(answer);
    // The second search starts past the first answer, so one answer can't count twice: an answer
    // at offset 11, right after "main start\n", is 26 characters long and the search resumes at
    // 37.
    return first != std::string::npos && out.find(answer, first + answer.size()) != std::string::npos;
  }));
  // Checked before the lower-case "exit" is sent, so neither "stop" nor "EXIT" may have ended the
  // process.
  EXPECT_TRUE(proxy.Running());
  proxy.WriteStdin("exit\n");
  EXPECT_EQ(proxy.Wait(), 0);
  const std::string out = proxy.Output();
  EXPECT_EQ(out.rfind("main start\n", 0), 0u);
  EXPECT_NE(out.find("Home dir: " + home.path() + "\n"), std::string::npos);
  EXPECT_NE(out.find("main end\n"), std::string::npos);

  const std::string log = testsupport::ReadFile(home / ".vesk/logs/veskproxy.txt");
  // The time differs on each run and is matched by its shape, the rest literally.
  const std::regex first_line(R"(^\d{4}/\d{2}/\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}\[N\]\[VCS\]start vesk proxy 2\.12\.3\n)");
  EXPECT_TRUE(std::regex_search(log, first_line)) << log.substr(0, 200);
  EXPECT_NE(log.find("[CFG]proxyPort:" + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_NE(log.find("[ReportMgr]Init\n"), std::string::npos);  // ended by the logger
  EXPECT_NE(log.find("[VCS]VProxyInit success rand:42237\n"), std::string::npos);
  EXPECT_NE(log.find("[VCS]VProxyRun VProxyExit\n"), std::string::npos);
}

TEST(IntegrationFrontEnd, KeepsRunningWhenInputEnds) {
  testsupport::TempDir home;
  ChildProcess proxy({proxyPath(), "-p", std::to_string(testsupport::FreePort()), "-w", "0"},
                     {{"HOME", home.path()}});
  proxy.CloseStdin();
  // Startup must be over first, or the wait below could pass on a proxy still starting.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return proxy.Output().find("VProxyRun success") != std::string::npos; }));
  // No value means the process was still running after 300 ms.
  EXPECT_FALSE(proxy.Wait(std::chrono::milliseconds(300)).has_value());
}

}  // namespace
