/*
 * Reads URLs, header values and volume figures into plain values, and reports what it cannot read
 * through an error field, -1 or a default. The URL helpers share baseName, so file name, extension
 * and media type agree on where the name starts and the query begins. ParseHttpRange yields the
 * pair that ByteRange::FromPair takes, with -1 for an absent bound. The only state kept between
 * calls is two lookup tables, built on first use.
 */
#include "ybase/yutil/yutil.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "platform/strconv.h"
#include "platform/sysinfo.h"
#include "ybase/yerror/yerror.h"

namespace ybase::yutil {

namespace {

std::string_view cutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

// The last path element, query cut off.
std::string_view baseName(std::string_view url) {
  // The query goes first, because a slash inside it would otherwise pass for the last path
  // separator: "/v/a.mp4?u=/x" gives "a.mp4". A path that ends in a slash gives an empty name.
  std::string_view path = cutQuery(url);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view trimSpaceCRLF(std::string_view s) {
  auto is_trim = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_trim(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim(s.back())) s.remove_suffix(1);
  return s;
}

using TypeTable = std::unordered_map<std::string, std::string>;

// The system's extension table: /etc/mime.types when present, otherwise the
// common web types.
const TypeTable& systemTypes() {
  // Built once, on the first lookup, and only read afterwards; a later change to the system file
  // is not seen until the process restarts.
  static const TypeTable table = [] {
    TypeTable t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) t.emplace(ext, type);
    }
    // The built-in list replaces the file rather than adding to it: a single entry read from the
    // file is enough to leave it out.
    if (t.empty()) {
      t = {{"css", "text/css; charset=utf-8"}, {"gif", "image/gif"},
           {"htm", "text/html; charset=utf-8"}, {"html", "text/html; charset=utf-8"},
           {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
           {"js", "text/javascript; charset=utf-8"}, {"json", "application/json"},
           {"mjs", "text/javascript; charset=utf-8"}, {"pdf", "application/pdf"},
           {"png", "image/png"}, {"svg", "image/svg+xml"},
           {"wasm", "application/wasm"}, {"webp", "image/webp"},
           {"xml", "text/xml; charset=utf-8"}, {"txt", "text/plain; charset=utf-8"}};
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string Md5string(std::string_view text) { return platform::Md5Hex(text); }

std::string GuessUrlFileType(std::string_view url) {
  // Only the last path element names the file: a dotted directory such as
  // "/api/v1.0/" says nothing of what lies below it.
  const std::string_view name = baseName(url);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  // tolower is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string GetHttpBaseName(std::string_view url) { return std::string(baseName(url)); }

std::string GuessHttpConentType(std::string_view url) {
  const std::string ext = GuessUrlFileType(url);
  // The media the service carries, whatever the system's table says of their
  // extensions (Debian's maps "ts" to Qt translations).
  static const TypeTable media = {{"ts", "video/mp2t"},       {"m3u8", "application/vnd.apple.mpegurl"},
                                   {"mp4", "video/mp4"},       {"m4s", "video/iso.segment"},
                                   {"aac", "audio/aac"},       {"m4a", "audio/mp4"},
                                   {"mp3", "audio/mpeg"},      {"webm", "video/webm"},
                                   {"vtt", "text/vtt"}};
  if (auto it = media.find(ext); it != media.end()) return it->second;
  if (!ext.empty()) {
    const auto& sys = systemTypes();
    if (auto it = sys.find(ext); it != sys.end() && !it->second.empty()) return it->second;
  }
  // Reached when the system's table came from a file that does not list json; the built-in table
  // already has it.
  if (ext == "json") return "application/json";
  return "application/octem";
}

HttpRange ParseHttpRange(std::string_view value) {
  value = trimSpaceCRLF(value);
  // A blank value comes back as (-1, -1) without an error, which means the whole resource.
  if (value.empty()) return {};
  if (value.size() < 6 || value.substr(0, 6) != "bytes=") return {-1, -1, yerror::INVALID_HTTP_RANGE};
  std::string_view rest = value.substr(6);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return {-1, -1, yerror::INVALID_HTTP_RANGE};
  // Several ranges are answered with the whole resource, as a server may.
  if (const auto comma = rest.find(','); comma != std::string_view::npos && comma + 1 < rest.size()) return {};
  if (dash == 0) {
    // Suffix form: a bad number reads as 0, an out-of-range one as the nearest limit.
    return {-1, platform::ParseInt(rest.substr(1)).value, {}};
  }
  auto start = platform::ParseInt(rest.substr(0, dash));
  if (start.err) return {-1, -1, start.err};
  std::string_view tail = rest.substr(dash + 1);
  if (tail.empty() || tail == ",") return {start.value, -1, {}};
  auto end = platform::ParseInt(tail);
  // An end no resource can reach: the whole resource.
  if (end.err && end.value == INT64_MAX) return {};
  // A last byte before the first is not refused here: "200-100" comes back as (200, 100) without
  // an error, and ByteRange::RunsBackwards is what tells it apart.
  return {start.value, end.value, end.err};
}

int64_t PaserHttpContentRange(std::string_view value) {
  value = trimSpaceCRLF(value);
  if (value.size() < 6 || value.substr(0, 6) != "bytes ") return -1;
  const auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return -1;
  std::string_view total = value.substr(slash + 1);
  if (total == "*") return -1;
  auto parsed = platform::ParseInt(total);
  // An unreadable total gives the same -1 as "*", so callers see both as unknown.
  return parsed.err ? -1 : parsed.value;
}

void CopyHttpHeader(platform::Headers& dst, const platform::Headers& src, const std::string& name) {
  if (name.empty()) return;
  const std::string& value = src.Get(name);
  // An empty source value leaves dst as it is; it does not clear a value set there before.
  if (value.empty()) return;
  dst.Set(name, value);
}

std::string MaskedHeaderText(const platform::Headers& headers) {
  static constexpr std::string_view kSecret[] = {"Cookie", "Token", "Authorization", "Set-Cookie", kSelfMarkHeader};
  return headers.String(kSecret);
}

DiskUsageResult GetDiskUsage(const std::string& path) {
  auto space = platform::QueryVolumeSpace(path);
  if (space.err) return {{}, yerror::UNKNOWN_ERROR};
  // Used is whatever is not free: 1000 total and 300 free give 700.
  return {{space.value.total, space.value.total - space.value.free, space.value.free}, {}};
}

int64_t GetDiskFree(const std::string& path) {
  auto usage = GetDiskUsage(path);
  return usage.err ? -1 : int64_t(usage.status.Free);
}

}  // namespace ybase::yutil
