// HTTP header map keyed by canonical names ("content-type" -> "Content-Type").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Headers {
 public:
  // Looked up by string_view without making a string of the name.
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Capitalises the first letter and each letter after "-", lowers the rest.
  // Names holding a space or a control character are returned unchanged.
  static std::string Canonical(std::string_view name);

  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  const std::string& Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  const Map& All() const { return map_; }
  bool Empty() const { return map_.empty(); }
  void Clear() { map_.clear(); }

  // "map[Name:[v1 v2] Other:[v]]"
  std::string String() const;

 private:
  Map::const_iterator find(std::string_view name) const;
  Map map_;
};

}  // namespace platform
