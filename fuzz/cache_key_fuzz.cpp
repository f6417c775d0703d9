// URLs to cache keys. Input: a request URI or an absolute URL.
#include <cstdint>

#include "fuzz_support.h"
#include "platform/paths.h"
#include "vesk/vcacheconfig.h"
#include "vesk/vcachefile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::cacheCofig().SetTargetHost("http://127.0.0.1:8080");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const std::string key = vesk::VUrl2Pathfile(url);
  if (key.empty()) return 0;

  // Four hexadecimal digits of the target host, then the path below them.
  FUZZ_CHECK(key.size() > 5 && key[4] == platform::kPathSeparator);
  for (char c : key.substr(0, 4)) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  FUZZ_CHECK(key.find('\0') == std::string::npos);
  // No request names a copy: the key's last element never holds the copy mark.
  FUZZ_CHECK(platform::BaseName(key).find("###") == std::string::npos);

  // The key of a request URI (the router lets no "//" through) never climbs
  // out of the target host's directory.
  if (url.starts_with("/") && !url.starts_with("//")) {
    const std::string path = key.substr(5);
    size_t from = 0;
    for (;;) {
      const size_t sep = path.find(platform::kPathSeparator, from);
      FUZZ_CHECK(path.substr(from, sep - from) != "..");
      if (sep == std::string::npos) break;
      from = sep + 1;
    }
  }
  return 0;
}
