/*
 * Feeds argument lists to a FlagSet with one string and one integer flag, then checks the bound
 * variables, the outcome, the message and the arguments left over. makeFlags binds the flags to an
 * Opts by pointer, so that object must outlive the parse. Each case takes a fresh one, so no value
 * carries over.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct Opts {
  std::string host;
  // With no arguments the port is expected to be 8876, so the default given to IntVar replaces
  // this 0.
  int64_t port = 0;
};

FlagSet makeFlags(Opts& o) {
  FlagSet f("prog");
  f.StringVar(&o.host, "h", "https://example.com", "proxy target");
  f.IntVar(&o.port, "p", 8876, "proxyPort");
  return f;
}

// Parsing stops at the first word that is no flag: "-p 1 word -h z" sets the port to 1 and leaves
// "-h z" unread in rest. "--" ends the flags and is dropped, a lone "-" ends them and is kept.
TEST(FlagSet, Forms) {
  const struct {
    std::vector<std::string> args;
    std::string host;
    int64_t port;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "https://example.com", 8876, {}},
      {{"-h", "http://x"}, "http://x", 8876, {}},
      {{"--h=http://y", "-p=10"}, "http://y", 10, {}},
      {{"--p", "-5"}, "https://example.com", -5, {}},
      {{"-p", "1", "word", "-h", "z"}, "https://example.com", 1, {"word", "-h", "z"}},
      {{"--", "-p", "2"}, "https://example.com", 8876, {"-p", "2"}},
      {{"-", "-p"}, "https://example.com", 8876, {"-", "-p"}},
  };
  for (const auto& c : cases) {
    Opts o;
    auto f = makeFlags(o);
    auto r = f.Parse(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk) << r.message;
    EXPECT_EQ(o.host, c.host);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(FlagSet, Errors) {
  const struct {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    const char* message;
  } cases[] = {
      {{"-x"}, FlagSet::Outcome::kError, "flag provided but not defined: -x"},
      {{"-p"}, FlagSet::Outcome::kError, "flag needs an argument: -p"},
      {{"-p", "88x"}, FlagSet::Outcome::kError, "invalid value \"88x\" for flag -p: parse error"},
      {{"---p"}, FlagSet::Outcome::kError, "bad flag syntax: ---p"},
      {{"-help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    Opts o;
    auto f = makeFlags(o);
    auto r = f.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(FlagSet, HIsAnOptionWhenDefined) {
  Opts o;
  auto f = makeFlags(o);
  auto r = f.Parse({"-h", "http://t"});
  EXPECT_EQ(r.outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(o.host, "http://t");
}

TEST(FlagSet, UsageListsDefaults) {
  Opts o;
  auto f = makeFlags(o);
  EXPECT_EQ(f.Usage(),
            "Usage of prog:\n"
            "  -h string\n    \tproxy target (default \"https://example.com\")\n"
            "  -p int\n    \tproxyPort (default 8876)\n");
}

}  // namespace
}  // namespace platform
