#include "platform/headers.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <span>

namespace platform {

namespace {
// Room for a typical message's fields in the first allocation.
constexpr size_t kTypicalFields = 16;

// Per byte: its canonical form at the start of a name or after a "-", its
// form elsewhere, and whether a name holding it has no canonical form (a
// space or a control character).
struct NameBytes {
  std::array<char, 256> first{}, rest{};
  std::array<bool, 256> noForm{};
};
constexpr NameBytes kNameBytes = [] {
  NameBytes t;
  for (int c = 0; c < 256; ++c) {
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    t.first[c] = static_cast<char>(lower ? c - 'a' + 'A' : c);
    t.rest[c] = static_cast<char>(upper ? c - 'A' + 'a' : c);
    t.noForm[c] = c == ' ' || c < 0x20;
  }
  return t;
}();

// Turns `name` in place into its canonical form; false, with `name` changed
// all the same, when it holds a space or a control character and so has none.
bool canonicalize(char* name, size_t size) {
  bool noForm = false;
  bool first = true;
  for (char* c = name; c != name + size; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    noForm |= kNameBytes.noForm[byte];
    *c = first ? kNameBytes.first[byte] : kNameBytes.rest[byte];
    first = byte == '-';
  }
  return !noForm;
}

bool hasCanonicalForm(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) { return kNameBytes.noForm[static_cast<unsigned char>(c)]; });
}

// Whether `stored`, a name as the list keeps it, is the field `name` asks
// for. Canonical forms of one name differ from it only in the case of its
// letters, so the two are compared ignoring case, with no canonical copy
// made; a name without a canonical form is kept as it is and matches only
// itself.
bool namesField(std::string_view stored, std::string_view name) {
  if (stored.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto a = static_cast<unsigned char>(stored[i]), b = static_cast<unsigned char>(name[i]);
    if (a != b && kNameBytes.rest[a] != kNameBytes.rest[b]) return false;
  }
  return hasCanonicalForm(name) || stored == name;
}

// Removes the fields named `name` from `from` on.
void eraseNamed(Headers::Fields& fields, Headers::Fields::iterator from, std::string_view name) {
  fields.erase(std::remove_if(from, fields.end(), [&](const Headers::Field& f) { return namesField(f.name, name); }),
               fields.end());
}
}  // namespace

std::string Headers::Canonical(std::string_view name) {
  std::string out(name);
  if (!canonicalize(out.data(), out.size())) out.assign(name);
  return out;
}

Headers::Fields::const_iterator Headers::find(std::string_view name, Fields::const_iterator from) const {
  return std::find_if(from, fields_.end(), [&](const Field& f) { return namesField(f.name, name); });
}

void Headers::Add(std::string_view name, std::string value) {
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  fields_.push_back(Field{Canonical(name), std::move(value)});
}

void Headers::Set(std::string_view name, std::string value) {
  const auto first = find(name, fields_.begin());
  if (first == fields_.end()) return Add(name, std::move(value));
  const auto at = fields_.begin() + (first - fields_.cbegin());
  at->value = std::move(value);
  eraseNamed(fields_, at + 1, name);
}

void Headers::SetAll(Headers other) {
  for (const Field& f : other.fields_) Del(f.name);
  fields_.insert(fields_.end(), std::make_move_iterator(other.fields_.begin()),
                 std::make_move_iterator(other.fields_.end()));
}

void Headers::Del(std::string_view name) { eraseNamed(fields_, fields_.begin(), name); }

const std::string& Headers::Get(std::string_view name) const {
  static const std::string none;
  const auto it = find(name, fields_.begin());
  return it == fields_.end() ? none : it->value;
}

bool Headers::Has(std::string_view name) const { return find(name, fields_.begin()) != fields_.end(); }

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (auto it = find(name, fields_.begin()); it != fields_.end(); it = find(name, it + 1)) values.push_back(it->value);
  return values;
}

std::string Headers::String(std::span<const std::string_view> hidden) const {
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
    const int order = a->name.compare(b->name);
    return order != 0 ? order < 0 : std::less<const Field*>()(a, b);
  });
  const auto isHidden = [&](const std::string& name) {
    return std::any_of(hidden.begin(), hidden.end(), [&](std::string_view h) { return namesField(name, h); });
  };
  std::string out;
  out.reserve(512);
  out += "map[";
  bool hiding = false;
  for (size_t i = 0; i < byName.size(); ++i) {
    if (i == 0 || byName[i - 1]->name != byName[i]->name) {
      if (i != 0) out += "] ";
      out += byName[i]->name;
      out += ":[";
      hiding = isHidden(byName[i]->name);
    } else {
      out += ' ';
    }
    out += hiding ? std::string_view("***") : std::string_view(byName[i]->value);
  }
  if (!byName.empty()) out += ']';
  out += ']';
  return out;
}

}  // namespace platform
