#include "platform/headers.h"

#include <algorithm>

namespace platform {

namespace {
// Room for a typical message's fields in the first allocation.
constexpr size_t kTypicalFields = 16;

// Names that fit here are put in canonical form for a look without a string.
constexpr size_t kShortName = 64;

// Turns `name` in place into its canonical form; false, with `name` partly
// changed, when it holds a space or a control character and so has none.
bool canonicalize(char* name, size_t size) {
  bool upper = true;
  for (char* c = name; c != name + size; ++c) {
    if (*c == ' ' || static_cast<unsigned char>(*c) < 0x20) return false;
    if (upper && *c >= 'a' && *c <= 'z') *c = char(*c - 'a' + 'A');
    if (!upper && *c >= 'A' && *c <= 'Z') *c = char(*c - 'A' + 'a');
    upper = *c == '-';
  }
  return true;
}

struct ByName {
  bool operator()(const Headers::Field& f, std::string_view name) const { return f.name < name; }
  bool operator()(std::string_view name, const Headers::Field& f) const { return name < f.name; }
};
}  // namespace

std::string Headers::Canonical(std::string_view name) {
  std::string out(name);
  return canonicalize(out.data(), out.size()) ? out : std::string(name);
}

Headers::Range Headers::named(std::string_view canonical) const {
  const auto [begin, end] = std::equal_range(fields_.begin(), fields_.end(), canonical, ByName{});
  return {begin, end};
}

Headers::Range Headers::find(std::string_view name) const {
  // Callers mostly ask by the canonical name: that look makes no string.
  if (const Range r = named(name); !r.empty()) return r;
  if (name.size() > kShortName) return named(Canonical(name));
  char canonical[kShortName];
  std::copy(name.begin(), name.end(), canonical);
  // A name without a canonical form is looked up as it is, which just failed.
  if (!canonicalize(canonical, name.size())) return {fields_.end(), fields_.end()};
  return named(std::string_view(canonical, name.size()));
}

void Headers::insert(std::string canonical, std::string value) {
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  const auto at = std::upper_bound(fields_.begin(), fields_.end(), std::string_view(canonical), ByName{});
  fields_.insert(at, Field{std::move(canonical), std::move(value)});
}

void Headers::Add(std::string_view name, std::string value) { insert(Canonical(name), std::move(value)); }

void Headers::Set(std::string_view name, std::string value) {
  const Range r = find(name);
  if (r.empty()) return insert(Canonical(name), std::move(value));
  const auto first = fields_.begin() + (r.begin - fields_.cbegin());
  first->value = std::move(value);
  fields_.erase(first + 1, r.end);
}

void Headers::SetAll(const Headers& other) {
  if (&other == this) return;
  for (auto it = other.fields_.begin(); it != other.fields_.end();) {
    const Range values = other.named(it->name);
    Del(it->name);
    for (; it != values.end; ++it) insert(it->name, it->value);
  }
}

void Headers::Del(std::string_view name) {
  const Range r = find(name);
  fields_.erase(r.begin, r.end);
}

const std::string& Headers::Get(std::string_view name) const {
  static const std::string none;
  const Range r = find(name);
  return r.empty() ? none : r.begin->value;
}

bool Headers::Has(std::string_view name) const { return !find(name).empty(); }

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> values;
  const Range r = find(name);
  for (auto it = r.begin; it != r.end; ++it) values.push_back(it->value);
  return values;
}

std::string Headers::String() const {
  std::string out;
  out.reserve(512);
  out += "map[";
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    const bool firstOfName = it == fields_.begin() || (it - 1)->name != it->name;
    if (firstOfName) {
      if (it != fields_.begin()) out += "] ";
      out += it->name;
      out += ":[";
    } else {
      out += ' ';
    }
    out += it->value;
  }
  if (!fields_.empty()) out += ']';
  out += ']';
  return out;
}

}  // namespace platform
