/*
 * Registers string and integer options against caller-owned variables, then fills those variables
 * from a list of words. Registration writes the default into the target at once and keeps it as
 * text for the usage listing. Parsing looks each name up in the shared map and stores its value
 * through the saved pointer, so targets must outlive the parse. Options must be registered first,
 * since an unregistered name ends the parse.
 */
#include "platform/flags.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "platform/strconv.h"

namespace platform {

void FlagSet::StringVar(std::string* target, const std::string& name, std::string def, std::string usage) {
  *target = def;
  // Registering a name again replaces its entry; the earlier target keeps its default and is no
  // longer set.
  flags_[name] = Flag{target, std::move(def), std::move(usage)};
}

void FlagSet::IntVar(int64_t* target, const std::string& name, int64_t def, std::string usage) {
  *target = def;
  flags_[name] = Flag{target, std::to_string(def), std::move(usage)};
}

// Returns an empty string on success; a non-empty one is the error message, and the target is then
// left untouched.
std::string FlagSet::setValue(const std::string& name, Flag& flag, const std::string& value) {
  if (auto* s = std::get_if<std::string*>(&flag.target)) {
    **s = value;
    return {};
  }
  auto parsed = ParseInt(value);
  if (parsed.err) return fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name);
  *std::get<int64_t*>(flag.target) = parsed.value;
  return {};
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult result;
  size_t i = 0;
  auto fail = [&](std::string message) {
    result.outcome = Outcome::kError;
    result.message = std::move(message);
    return result;
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is an ordinary word and ends the options too.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "-a=b=c" gives a the value "b=c", and "-a=" gives it an empty
    // value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a registered "help" or "h" takes precedence.
      if (name == "help" || name == "h") {
        result.outcome = Outcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next word is taken even when it starts with "-".
      value = args[++i];
    }
    // Options before a failing one have already changed their targets.
    if (auto message = setValue(name, it->second, value); !message.empty()) return fail(message);
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    const bool is_string = std::holds_alternative<std::string*>(flag.target);
    std::string line = fmt::format("  -{} {}", name, is_string ? "string" : "int");
    line += "\n    \t" + flag.usage;
    if (is_string && !flag.def.empty()) line += fmt::format(" (default \"{}\")", flag.def);
    // Zero and empty defaults are not shown.
    if (!is_string && flag.def != "0") line += fmt::format(" (default {})", flag.def);
    out += line + "\n";
  }
  return out;
}

std::vector<std::string> ParseOrExit(FlagSet& flags, const std::vector<std::string>& args) {
  auto result = flags.Parse(args);
  switch (result.outcome) {
    case FlagSet::Outcome::kOk:
      return result.rest;
    case FlagSet::Outcome::kHelp:
      std::fputs(flags.Usage().c_str(), stderr);
      std::exit(0);
    case FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", result.message.c_str(), flags.Usage().c_str());
      std::exit(2);
  }
  return {};
}

}  // namespace platform
