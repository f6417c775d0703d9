#include "vesk/vcachefile.h"

#include <boost/url/parse.hpp>

#include <charconv>
#include <chrono>

#include "platform/paths.h"
#include "vesk/vcacheconfig.h"
#include "vesk/verrors/verrors.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

namespace {

// Reads a decimal number with an optional sign at the front of `text` and
// drops it from `text`; stops at the first character that cannot continue it.
bool scanInt(std::string_view& text, int64_t& out) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return false;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data() + digits, text.data() + i, magnitude);
  (void)end;
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (ec != std::errc() || magnitude > limit) return false;
  out = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  text.remove_prefix(i);
  return true;
}

bool scanLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

}  // namespace

int64_t VClock::UnixNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t VClock::SteadyNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const VClock& VSystemClock() {
  static const VClock clock;
  return clock;
}

std::string VUrl2Pathfile(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "";
  const std::string path = parsed->path();
  // C strings would cut such a path short, so it gets no cache file.
  if (path.find('\0') != std::string::npos) return "";
  // Cleaned as a rooted path, so that no ".." climbs out of the cache
  // directory, whatever form the reference had.
  std::string native = "/" + path;
  for (char& c : native) {
    if (c == '/') c = platform::kPathSeparator;
  }
  const std::string cleaned = platform::CleanPath(native);
  // A name holding the copy mark could read or create another resource's copies.
  if (platform::BaseName(cleaned).find("###") != std::string::npos) return "";
  const std::string host = ybase::yutil::Md5string(cacheCofig().GetTargetHost()).substr(0, 4);
  return host + platform::kPathSeparator + cleaned;
}

std::optional<VCFileInfo> parseVCFileInfo(std::string_view baseName, const platform::FileInfo& entry) {
  const std::string_view name = entry.name;
  // Other names that begin with the base name belong to other resources
  // ("a.mp45", "a.mp4.bak").
  const bool own = name == baseName || (name.starts_with(baseName) && name.substr(baseName.size()).starts_with("###."));
  if (!own) return std::nullopt;
  VCFileInfo info;
  info.name = entry.name;
  info.fileLen = entry.size;
  if (name == baseName) {
    info.totalLen = entry.size;
    info.startPos = 0;
    info.endPos = entry.size - 1;
    return info;
  }
  const size_t mark = name.rfind("###");
  std::string_view rest = name.substr(mark);
  const bool numbers = scanLiteral(rest, "###.") && scanInt(rest, info.startPos) && scanLiteral(rest, ".") &&
                       scanInt(rest, info.endPos) && scanLiteral(rest, ".") && scanInt(rest, info.totalLen);
  if (numbers) {
    if (name.ends_with(".ok")) {
      info.state = VCF_STATE_OK;
      return info;
    }
    if (name.ends_with(".down")) {
      info.state = VCF_STATE_DOWNLOADING;
      return info;
    }
    if (name.ends_with(".wait")) {
      info.state = VCF_STATE_WAITDOWN;
      return info;
    }
  }
  info.err = verrors::VCFILE_INFO;
  return info;
}

std::vector<VCFileInfo> VGetVCFileInfos(const std::string& cachePath) {
  const auto [dir, baseName] = platform::SplitPath(cachePath);
  std::vector<VCFileInfo> infos;
  auto entries = platform::ReadDirSorted(dir);
  if (entries.err) return infos;
  for (const auto& entry : entries.value) {
    if (entry.is_dir) continue;
    if (auto info = parseVCFileInfo(baseName, entry)) infos.push_back(std::move(*info));
  }
  return infos;
}

platform::Error VCacheFile::Advance(int64_t) { return verrors::NOT_SUPPORT; }

platform::Result<std::string> VCacheFileIOCtrlString(VCacheFile& file, const std::string& op,
                                                     const VCacheFileValue& arg) {
  auto answer = file.IOCtrl(op, arg);
  if (const auto* text = std::get_if<std::string>(&answer.value)) return {*text, answer.err};
  return {"", answer.err};
}

platform::Result<int64_t> VCacheFileIOCtrlInt64(VCacheFile& file, const std::string& op,
                                                const VCacheFileValue& arg) {
  auto answer = file.IOCtrl(op, arg);
  if (const auto* number = std::get_if<int64_t>(&answer.value)) return {*number, answer.err};
  return {0, answer.err};
}

}  // namespace vesk
