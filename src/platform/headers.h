// HTTP header fields keyed by canonical names ("content-type" -> "Content-Type").
#pragma once

#include <span>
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
  // One flat list in the order the fields were added: adding is constant
  // time and a look goes through the dozen fields of a message, so even a
  // head of many thousand fields costs time in proportion to its size.
  using Fields = std::vector<Field>;

  // Capitalises the first letter and each letter after "-", lowers the rest.
  // Names holding a space or a control character are returned unchanged.
  static std::string Canonical(std::string_view name);

  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  // Every name of `other` gets exactly its values there; other names stay.
  void SetAll(Headers other);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  const std::string& Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of a name, in the order added.
  std::vector<std::string> Values(std::string_view name) const;
  const Fields& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

  // "map[Name:[v1 v2] Other:[v]]", names in byte order; each value of a
  // name in `hidden` shows as "***".
  std::string String(std::span<const std::string_view> hidden = {}) const;

 private:
  // The first field of `name` (in any case) at or after `from`, or the end.
  Fields::const_iterator find(std::string_view name, Fields::const_iterator from) const;
  Fields fields_;
};

}  // namespace platform
