/*
 * Captures the logger's output and takes it apart again, to check the time stamp, the single line
 * end and the text forms of lists and flags.
 */
#include "orlim/stdlogger.h"

#include <gtest/gtest.h>

#include <regex>

#include "orlim_testutil.h"

namespace {

TEST(StdLogger, LineFormat) {
  orlimtest::LogCapture log;
  orlim::logger().Printf("plain %s=%d", "n", 42);
  orlim::logger().Printf("ends in its own line end\n");
  orlim::logger().Printf("list %s, flag %s", orlim::listText({"a", "b c"}), orlim::boolText(true));
  orlim::logger().Printf("empty list %s", orlim::listText({}));

  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::vector<std::string> messages;
  std::string text = log.Text();
  // match_continuous ties each match to the start of the remaining text, so anything between two
  // lines ends the loop and stays in `text`.
  for (std::smatch m; std::regex_search(text, m, line, std::regex_constants::match_continuous);
       text = m.suffix().str()) {
    messages.push_back(m[1]);
  }
  EXPECT_EQ(text, "") << "text left that is not a log line";
  EXPECT_EQ(messages, (std::vector<std::string>{"plain n=42", "ends in its own line end", "list [a b c], flag true",
                                                "empty list []"}));
}

}  // namespace
