// Names in a copy directory, parsed against the base name of a URL.
// Input: base name, line feed, entry name, line feed, entry size in decimal.
#include <fmt/printf.h>

#include <charconv>
#include <cstdint>

#include "fuzz_support.h"
#include "vesk/vcachefile.h"

using vesk::parseVCFileInfo;

namespace {

const char* stateEnding(int state) {
  switch (state) {
    case vesk::VCF_STATE_OK:
      return "ok";
    case vesk::VCF_STATE_DOWNLOADING:
      return "down";
    default:
      return "wait";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = fuzz::Fields(data, size, 3);
  const std::string& base = fields[0];
  platform::FileInfo entry;
  entry.name = fields[1];
  entry.size = 5000;
  int64_t parsedSize = 0;
  if (std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), parsedSize).ec == std::errc() &&
      parsedSize >= 0) {
    entry.size = parsedSize;
  }

  const auto info = parseVCFileInfo(base, entry);
  if (!info) return 0;
  // Only names of this base's resource are taken as its copies.
  FUZZ_CHECK(entry.name.starts_with(base));
  FUZZ_CHECK(info->name == entry.name && info->fileLen == entry.size);
  if (entry.name == base) {
    FUZZ_CHECK(!info->err && info->state == vesk::VCF_STATE_OK && info->startPos == 0 &&
               info->endPos == entry.size - 1 && info->totalLen == entry.size);
    return 0;
  }
  // A copy's name continues its base name with the copy mark, never with
  // more of another name ("a.mp45###…" is no copy of "a.mp4").
  FUZZ_CHECK(entry.name.compare(base.size(), 4, "###.") == 0);
  if (info->err) return 0;
  FUZZ_CHECK(info->state >= vesk::VCF_STATE_OK && info->state <= vesk::VCF_STATE_WAITDOWN);
  FUZZ_CHECK(entry.name.ends_with(std::string(".") + stateEnding(info->state)));

  // The name the writer gives these numbers reads back the same.
  platform::FileInfo written = entry;
  written.name = fmt::sprintf("%s###.%d.%d.%d.%s", base, info->startPos, info->endPos, info->totalLen,
                              stateEnding(info->state));
  const auto again = parseVCFileInfo(base, written);
  FUZZ_CHECK(again && !again->err && again->startPos == info->startPos && again->endPos == info->endPos &&
             again->totalLen == info->totalLen && again->state == info->state);
  return 0;
}
