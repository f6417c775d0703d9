// The first-segment preload: the scan of a playlist's first bytes and the
// address of the segment it finds. Input: the playlist's request path, line
// feed, a cut in decimal (the bytes an answer may have carried before its
// client left), line feed, the playlist.
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "fuzz_support.h"
#include "vesk/front/vpreloadmgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = fuzz::Fields(data, size, 3);
  const std::string& m3u8Url = fields[0];
  size_t cut = 0;
  std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), cut);
  const std::string& playlist = fields[2];

  const auto line = vesk::firstSegmentLine(playlist);
  // A playlist cut short names its first segment whole, or not at all.
  const auto cutLine = vesk::firstSegmentLine(std::string_view(playlist).substr(0, std::min(cut, playlist.size())));
  FUZZ_CHECK(!cutLine || cutLine == line);
  if (!line) return 0;
  FUZZ_CHECK(line->find('\n') == line->size() - 1);
  FUZZ_CHECK(playlist.find("\n" + *line) != std::string::npos);

  const std::string target = "http://target.example";
  const std::string address = vesk::preloadMgr().getTSUrl(*line, m3u8Url, target);
  if (address.empty()) return 0;
  // A request target of the target host, with no step out of its directories.
  FUZZ_CHECK(address.starts_with("/") && !address.starts_with("//"));
  const std::string path = address.substr(0, address.find('?'));
  for (const char* step : {"/../", "/./"}) FUZZ_CHECK(path.find(step) == std::string::npos);
  for (const char* end : {"/..", "/."}) FUZZ_CHECK(!path.ends_with(end));
  for (char c : address) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\\' && c != '#');
  return 0;
}
