#include "vesk/front/vpreloadmgr.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(FirstSegmentPreload, FindsTheLineAfterTheFirstExtinf) {
  const struct {
    const char* playlist;
    std::optional<std::string> line;
  } cases[] = {
      {"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\nseg-0.ts\n#EXTINF:10.0,\nseg-1.ts\n", "seg-0.ts\n"},
      {"#EXTM3U\r\n#EXTINF:4,\r\nseg-0.ts\r\n", "seg-0.ts\r\n"},
      {"#EXTINF:4,\n#EXT-X-BYTERANGE:100@0\nseg.ts\n", "#EXT-X-BYTERANGE:100@0\n"},
      {"#EXTM3U\nseg-0.ts\n", std::nullopt},
      // A last line without its line feed may have been cut short.
      {"#EXTINF:4,\nseg-0.ts", std::nullopt},
      {"#EXTINF:4,\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.playlist);
    EXPECT_EQ(firstSegmentLine(c.playlist), c.line);
  }
}

TEST(FirstSegmentPreload, SegmentAddressIsResolvedOnTheTargetHost) {
  const std::string target = "http://t.example:8080";
  const struct {
    const char* line;
    const char* playlist;
    const char* address;
  } cases[] = {
      {"seg-0.ts\n", "/v/7/index.m3u8", "/v/7/seg-0.ts"},
      {"seg-0.ts\r\n", "/index.m3u8", "/seg-0.ts"},
      {"seg-0.ts?t=1\n", "/v/7/index.m3u8", "/v/7/seg-0.ts?t=1"},
      // A path of the target host, not of the playlist's directory.
      {"/abs/seg.ts\n", "/v/7/index.m3u8", "/abs/seg.ts"},
      // Absolute addresses of the target host, in any case of scheme and host.
      {"http://t.example:8080/x/seg.ts\n", "/v/7/index.m3u8", "/x/seg.ts"},
      {"HTTP://T.EXAMPLE:8080/x/seg.ts\n", "/v/7/index.m3u8", "/x/seg.ts"},
      // Other hosts, ports and schemes are not the target host.
      {"https://cdn.example/x.ts\n", "/v/index.m3u8", ""},
      {"http://t.example/x.ts\n", "/v/index.m3u8", ""},
      {"https://t.example:8080/x.ts\n", "/v/index.m3u8", ""},
      {"//evil.example/x.ts\n", "/v/index.m3u8", ""},
      // Steps up stay within the target host's paths.
      {"../b/seg.ts\n", "/v/a/index.m3u8", "/v/b/seg.ts"},
      {"..\\x\\seg.ts\n", "/v/a/index.m3u8", "/v/x/seg.ts"},
      {"../../../../x.ts\n", "/v/a/index.m3u8", "/x.ts"},
      // The playlist's path as sent: escapes are neither decoded nor doubled.
      {"seg%20a.ts\n", "/v/a%2Fb/index.m3u8", "/v/a%2Fb/seg%20a.ts"},
      {"\r\n", "/v/index.m3u8", ""},
      {"seg-0.ts#t=4\n", "/v/index.m3u8", "/v/seg-0.ts"},
      // Not an address: spaces and control characters.
      {"seg 0.ts\n", "/v/index.m3u8", ""},
      {"seg\r0.ts\n", "/v/index.m3u8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " in " + c.playlist);
    EXPECT_EQ(preloadMgr().getTSUrl(c.line, c.playlist, target), c.address);
  }
}

}  // namespace
}  // namespace vesk
