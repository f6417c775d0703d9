#include "platform/headers.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <span>

namespace platform {

namespace {
// Room for a typical message's fields in the first allocation.
constexpr size_t kTypicalFields = 16;

// Names that fit here are put in canonical form without a string.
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

// Removes the fields named `canonical` from `from` on.
void eraseNamed(Headers::Fields& fields, Headers::Fields::iterator from, std::string_view canonical) {
  fields.erase(std::remove_if(from, fields.end(), [&](const Headers::Field& f) { return f.name == canonical; }),
               fields.end());
}
}  // namespace

std::string Headers::Canonical(std::string_view name) {
  std::string out(name);
  return canonicalize(out.data(), out.size()) ? out : std::string(name);
}

template <typename Use>
decltype(auto) Headers::withCanonical(std::string_view name, Use use) {
  if (name.size() > kShortName) return use(std::string_view(Canonical(name)));
  char canonical[kShortName];
  std::copy(name.begin(), name.end(), canonical);
  // A name without a canonical form stands as it is.
  return use(canonicalize(canonical, name.size()) ? std::string_view(canonical, name.size()) : name);
}

Headers::Fields::const_iterator Headers::find(std::string_view canonical, Fields::const_iterator from) const {
  return std::find_if(from, fields_.end(), [&](const Field& f) { return f.name == canonical; });
}

void Headers::Add(std::string_view name, std::string value) {
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  fields_.push_back(Field{Canonical(name), std::move(value)});
}

void Headers::Set(std::string_view name, std::string value) {
  const bool replaced = withCanonical(name, [&](std::string_view canonical) {
    const auto first = find(canonical, fields_.begin());
    if (first == fields_.end()) return false;
    const auto at = fields_.begin() + (first - fields_.cbegin());
    at->value = std::move(value);
    eraseNamed(fields_, at + 1, canonical);
    return true;
  });
  if (!replaced) Add(name, std::move(value));
}

void Headers::SetAll(const Headers& other) {
  if (&other == this) return;
  for (const Field& f : other.fields_) Del(f.name);
  fields_.insert(fields_.end(), other.fields_.begin(), other.fields_.end());
}

void Headers::Del(std::string_view name) {
  withCanonical(name, [&](std::string_view canonical) { eraseNamed(fields_, fields_.begin(), canonical); });
}

const std::string& Headers::Get(std::string_view name) const {
  static const std::string none;
  return withCanonical(name, [&](std::string_view canonical) -> const std::string& {
    const auto it = find(canonical, fields_.begin());
    return it == fields_.end() ? none : it->value;
  });
}

bool Headers::Has(std::string_view name) const {
  return withCanonical(name, [&](std::string_view canonical) { return find(canonical, fields_.begin()) != fields_.end(); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  return withCanonical(name, [&](std::string_view canonical) {
    std::vector<std::string> values;
    for (auto it = find(canonical, fields_.begin()); it != fields_.end(); it = find(canonical, it + 1)) {
      values.push_back(it->value);
    }
    return values;
  });
}

std::string Headers::String() const {
  // Grouped by name in byte order; a name's values keep the order they came
  // in, which is their order in the list. A typical message sorts on the stack.
  const Field* onStack[kTypicalFields * 2];
  std::vector<const Field*> onHeap;
  std::span<const Field*> byName(onStack, std::min(fields_.size(), std::size(onStack)));
  if (fields_.size() > std::size(onStack)) {
    onHeap.resize(fields_.size());
    byName = onHeap;
  }
  std::transform(fields_.begin(), fields_.end(), byName.begin(), [](const Field& f) { return &f; });
  std::sort(byName.begin(), byName.end(), [](const Field* a, const Field* b) {
    return a->name != b->name ? a->name < b->name : std::less<const Field*>()(a, b);
  });
  std::string out;
  out.reserve(512);
  out += "map[";
  for (size_t i = 0; i < byName.size(); ++i) {
    if (i == 0 || byName[i - 1]->name != byName[i]->name) {
      if (i != 0) out += "] ";
      out += byName[i]->name;
      out += ":[";
    } else {
      out += ' ';
    }
    out += byName[i]->value;
  }
  if (!byName.empty()) out += ']';
  out += ']';
  return out;
}

}  // namespace platform
