#include "vesk/store/vcachefile.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>

#include "platform/paths.h"
#include "vesk/verrors/verrors.h"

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

// The characters a path, query or fragment may hold as they are: letters,
// digits, "-._~", "!$&'()*+,;=", ":@" and "/?".
constexpr auto kPlainUrlChars = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) {
    plain[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return plain;
}();

// The path of a request target such as "/v/a.mp4?k=1", for a target that
// starts with one "/" and holds only characters that need no decoding:
// what a full parse of it would give. Nothing for any other reference.
std::optional<std::string_view> plainTargetPath(std::string_view url) {
  if (!url.starts_with('/') || url.starts_with("//")) return std::nullopt;
  size_t pathEnd = url.size();
  bool inFragment = false;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '#') {
      if (inFragment) return std::nullopt;
      inFragment = true;
      pathEnd = std::min(pathEnd, i);
    } else if (!kPlainUrlChars[static_cast<unsigned char>(c)]) {
      return std::nullopt;
    } else if (c == '?') {
      pathEnd = std::min(pathEnd, i);
    }
  }
  return url.substr(0, pathEnd);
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
  // Never destroyed: detached tasks use it until the process ends.
  static const auto* const clock = new VClock;
  return *clock;
}

std::string VUrlKeyPath(std::string_view url) {
  std::string path;
  if (const auto plain = plainTargetPath(url)) {
    path = *plain;  // the common request target, without a full parse
  } else {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return "";
    path = parsed->path();
  }
  // C strings would cut such a path short, so it gets no cache file.
  if (path.find('\0') != std::string::npos) return "";
  // Cleaned as a rooted path, so that no ".." climbs out of the cache
  // directory, whatever form the reference had.
  path.insert(path.begin(), '/');
  std::replace(path.begin(), path.end(), '/', platform::kPathSeparator);
  std::string cleaned = platform::CleanPath(path);
  // A name holding the copy mark could read or create another resource's
  // copies, and a directory of such a name could stand where a copy must go.
  if (cleaned.find("###") != std::string::npos) return "";
  // Each element follows one separator.
  const auto elements = size_t(std::count(cleaned.begin(), cleaned.end(), platform::kPathSeparator));
  if (cleaned.size() > kMaxKeyPathBytes || elements > kMaxKeyPathElements) return "";
  return cleaned;
}

std::string VUrl2Pathfile(std::string_view keyPrefix, std::string_view url) {
  const std::string path = VUrlKeyPath(url);
  if (path.empty()) return "";
  std::string key;
  key.reserve(keyPrefix.size() + 1 + path.size());
  key.append(keyPrefix);
  key.push_back(platform::kPathSeparator);
  key.append(path);
  return key;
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
  auto entries = platform::ReadDirSorted(dir, baseName);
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
