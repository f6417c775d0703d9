// HTTP header fields keyed by canonical names ("content-type" -> "Content-Type").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  // One flat list sorted by name; the values of a name stay together in the
  // order they were added. A message's dozen fields need no node per name.
  using Fields = std::vector<Field>;

  // Capitalises the first letter and each letter after "-", lowers the rest.
  // Names holding a space or a control character are returned unchanged.
  static std::string Canonical(std::string_view name);

  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  // Every name of `other` gets exactly its values there; other names stay.
  void SetAll(const Headers& other);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  const std::string& Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of a name, in the order added.
  std::vector<std::string> Values(std::string_view name) const;
  const Fields& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

  // "map[Name:[v1 v2] Other:[v]]"
  std::string String() const;

 private:
  struct Range {
    Fields::const_iterator begin, end;
    bool empty() const { return begin == end; }
  };
  // The fields named exactly `canonical`.
  Range named(std::string_view canonical) const;
  // The fields of `name`, which are those of its canonical form: a name
  // found as given is canonical already.
  Range find(std::string_view name) const;
  // Inserts after the last field of the same name.
  void insert(std::string canonical, std::string value);
  Fields fields_;
};

}  // namespace platform
