// Command-line options in the style of Go's flag package: one or two dashes,
// the value after "=" or as the next word, parsing stops at the first word
// that is not an option.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace platform {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void StringVar(std::string* target, const std::string& name, std::string def, std::string usage);
  void IntVar(int64_t* target, const std::string& name, int64_t def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string message;             // what went wrong, for kError
    std::vector<std::string> rest;   // the words after the options
  };
  // Parses the words after the program name; targets keep their defaults
  // until an option sets them.
  ParseResult Parse(const std::vector<std::string>& args);

  // "Usage of PROGRAM:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::variant<std::string*, int64_t*> target;
    std::string def;
    std::string usage;
  };
  std::string setValue(const std::string& name, Flag& flag, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
};

// Parses and, like Go's flag.Parse, ends the process on -help (status 0,
// usage on standard error) or on a bad option (status 2, message and usage).
std::vector<std::string> ParseOrExit(FlagSet& flags, const std::vector<std::string>& args);

}  // namespace platform
