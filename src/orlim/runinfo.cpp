/*
 * Turns a small JSON file into a RunJson, with failures ending in a log line instead of an error
 * for the caller. The text goes from ReadWholeFile through the parser to decode, which fills the
 * record field by field and hands back the first mismatch as text to be logged.
 */
#include "orlim/runinfo.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

#include "orlim/stdlogger.h"
#include "platform/files.h"

namespace orlim {

namespace {

using Json = nlohmann::ordered_json;

bool equalFold(const std::string& a, const std::string& b) {
  // The size test must come first, since std::equal reads b as far as a reaches. Bytes are taken
  // as unsigned char because std::tolower is undefined for negative values other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Fills `record` from the members of `doc` in document order, so a later key
// overrides an earlier one. Returns the first type mismatch, empty if none.
std::string decode(const Json& doc, RunJson& record) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return std::string("cannot decode a JSON ") + doc.type_name() + " into the run record";
  std::string mismatch;
  auto note = [&](const std::string& key, const Json& value, const char* want) {
    if (mismatch.empty()) mismatch = "cannot decode " + std::string(value.type_name()) + " of \"" + key + "\" into " + want;
  };
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;  // null leaves a field as it is
    if (equalFold(key, "version")) {
      if (value.is_string()) {
        record.Version = value.get<std::string>();
      } else {
        note(key, value, "a string");
      }
    } else if (equalFold(key, "pid")) {
      // The parser stores non-negative integers as unsigned, so 9223372036854775808 counts as an
      // integer yet would turn negative as int64_t; the limit refuses it. 42.0 is a float and is
      // refused as well.
      if (value.is_number_integer() && !(value.is_number_unsigned() &&
                                         value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
        record.PID = value.get<int64_t>();
      } else {
        note(key, value, "a 64-bit integer");
      }
    }
  }
  return mismatch;
}

}  // namespace

RunJson GetRunInfoJson(const std::string& path) {
  RunJson record;
  logger().Printf("GetRunInfoJson path %s", path);
  auto data = platform::ReadWholeFile(path);
  if (data.err) {
    logger().Printf("GetRunInfoJson err %s", data.err.Text());
    return record;
  }
  logger().Printf("GetRunInfoJson data %s", data.value);
  Json doc;
  try {
    doc = Json::parse(data.value);
  } catch (const Json::exception& e) {
    logger().Printf("GetRunInfoJson Unmarshal err %s", e.what());
    return record;
  }
  // What was decoded is kept despite a mismatch: {"pid":42,"PID":"x"} logs the second value and
  // still returns 42.
  if (std::string mismatch = decode(doc, record); !mismatch.empty()) {
    logger().Printf("GetRunInfoJson Unmarshal err %s", mismatch);
  }
  return record;
}

}  // namespace orlim
