// Bodies of the control API's preload request. Input: the body.
#include <nlohmann/json.hpp>

#include <cstdint>

#include "fuzz_support.h"
#include "vesk/vcacheserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto urls = vesk::parsePreloadList(body);
  if (urls.err) return 0;
  // The list written back as JSON reads as the same list.
  const auto again = vesk::parsePreloadList(nlohmann::json(urls.value).dump());
  FUZZ_CHECK(!again.err && again.value == urls.value);
  return 0;
}
