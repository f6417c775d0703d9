// The first-segment preload: the scan of a cached playlist and the address
// of the segment it finds. Input: the playlist's URL path, line feed, a read
// size in decimal, line feed, the playlist.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "platform/io.h"
#include "vesk/vpreloadmgr.h"

namespace {

// Hands out `text` in reads of at most `chunk` bytes. With `eofWithLast`
// the end of the stream comes together with the last bytes, otherwise in a
// read of its own (as from a file).
class ChunkReader : public platform::Reader {
 public:
  ChunkReader(std::string_view text, size_t chunk, bool eofWithLast)
      : text_(text), chunk_(chunk), eofWithLast_(eofWithLast) {}
  platform::Result<int64_t> Read(char* buf, int64_t len) override {
    const size_t n = std::min({text_.size(), chunk_, size_t(len)});
    std::memcpy(buf, text_.data(), n);
    text_.remove_prefix(n);
    if (n == 0 || (eofWithLast_ && text_.empty())) return {int64_t(n), platform::ErrEOF()};
    return {int64_t(n), {}};
  }

 private:
  std::string_view text_;
  size_t chunk_;
  bool eofWithLast_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = fuzz::Fields(data, size, 3);
  const std::string& m3u8Url = fields[0];
  size_t chunk = 1;
  std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), chunk);
  chunk = std::clamp<size_t>(chunk, 1, 8192);
  const std::string& playlist = fields[2];

  ChunkReader whole(playlist, playlist.size() + 1, false);
  const auto line = vesk::firstSegmentLine(whole);
  // How the bytes arrive does not change what is found.
  ChunkReader pieces(playlist, chunk, true);
  FUZZ_CHECK(vesk::firstSegmentLine(pieces) == line);
  if (!line) return 0;
  FUZZ_CHECK(line->find('\n') == line->size() - 1);
  FUZZ_CHECK(playlist.find("\n" + *line) != std::string::npos);

  const std::string address = vesk::preloadMgr().getTSUrl(*line, m3u8Url, {});
  if (address.empty()) return 0;
  for (char end : {address.front(), address.back()}) FUZZ_CHECK(end != '\r' && end != '\n');
  if (line->starts_with("http://") || line->starts_with("https://")) {
    FUZZ_CHECK(line->starts_with(address));
    return 0;
  }
  // A relative line lands under the playlist's directory.
  FUZZ_CHECK(address.find('\\') == std::string::npos);
  // The playlist path of a request: the router lets no "//" through.
  if (m3u8Url.starts_with("/") && !m3u8Url.starts_with("//")) FUZZ_CHECK(address.starts_with("/"));
  return 0;
}
