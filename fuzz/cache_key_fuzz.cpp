// URLs to cache keys. Input: a request URI or an absolute URL.
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/paths.h"
#include "vesk/store/vcachefile.h"
#include "vesk/store/vstoreenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  static const std::string prefix = vesk::VCacheKeyPrefix("http://127.0.0.1:8080");
  const std::string key = vesk::VUrl2Pathfile(prefix, url);

  // The key's path is what a full parse of the URL gives, decoded, rooted
  // and cleaned (common request targets take a shorter way to it).
  const auto parsed = boost::urls::parse_uri_reference(url);
  std::string path = parsed ? std::string(parsed->path()) : "";
  std::replace(path.begin(), path.end(), '/', platform::kPathSeparator);
  const std::string cleaned = platform::CleanPath(platform::kPathSeparator + path);
  const bool keyed = parsed && path.find('\0') == std::string::npos && cleaned.find("###") == std::string::npos &&
                     cleaned.size() <= vesk::kMaxKeyPathBytes &&
                     size_t(std::count(cleaned.begin(), cleaned.end(), platform::kPathSeparator)) <=
                         vesk::kMaxKeyPathElements;
  FUZZ_CHECK(key == (keyed ? prefix + platform::kPathSeparator + cleaned : ""));
  if (key.empty()) return 0;

  // Four hexadecimal digits of the target host, then the path below them.
  FUZZ_CHECK(key.size() > 5 && key[4] == platform::kPathSeparator);
  for (char c : key.substr(0, 4)) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  FUZZ_CHECK(key.find('\0') == std::string::npos);
  // No request names a copy: no element of the key holds the copy mark.
  FUZZ_CHECK(key.find("###") == std::string::npos);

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
