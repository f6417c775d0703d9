#include "platform/headers.h"

namespace platform {

std::string Headers::Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ' || static_cast<unsigned char>(c) < 0x20) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Headers::Map::const_iterator Headers::find(std::string_view name) const {
  auto it = map_.find(name);
  if (it != map_.end()) return it;
  return map_.find(Canonical(name));
}

void Headers::Add(std::string_view name, std::string value) { map_[Canonical(name)].push_back(std::move(value)); }

void Headers::Set(std::string_view name, std::string value) {
  auto& values = map_[Canonical(name)];
  values.clear();
  values.push_back(std::move(value));
}

void Headers::Del(std::string_view name) { map_.erase(Canonical(name)); }

const std::string& Headers::Get(std::string_view name) const {
  static const std::string none;
  auto it = find(name);
  return (it == map_.end() || it->second.empty()) ? none : it->second.front();
}

bool Headers::Has(std::string_view name) const { return find(name) != map_.end(); }

const std::vector<std::string>* Headers::Values(std::string_view name) const {
  auto it = find(name);
  return it == map_.end() ? nullptr : &it->second;
}

std::string Headers::String() const {
  std::string out;
  out.reserve(512);
  out += "map[";
  bool first = true;
  for (const auto& [name, values] : map_) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ' ';
      out += values[i];
    }
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace platform
