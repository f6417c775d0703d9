// HTTP range, header, file-name, content-type, digest and disk helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/headers.h"
#include "ybase/yutil/byterange.h"

namespace ybase::yutil {

std::string Md5string(std::string_view text);

// Lower-cased extension of the last path element of a URL or path (query
// cut off), or "".
std::string GuessUrlFileType(std::string_view url);
// Last path element of a URL or path (query cut off).
std::string GetHttpBaseName(std::string_view url);
// The media type of a URL's extension: the service's media types first, then
// the system's table, "application/octem" for an unknown extension.
std::string GuessHttpConentType(std::string_view url);

struct HttpRange {
  int64_t start = -1;
  int64_t end = -1;  // for a suffix range (start -1) the length
  platform::Error err;

  ByteRange Range() const { return ByteRange::FromPair(start, end); }
};
HttpRange ParseHttpRange(std::string_view value);
// The total length after "/" in a Content-Range value, or -1.
int64_t PaserHttpContentRange(std::string_view value);

// Sets dst's `name` (canonical form) to the first non-empty value of src's `name`.
void CopyHttpHeader(platform::Headers& dst, const platform::Headers& src, const std::string& name);
// Carried by every request the service sends (its value is kept from the
// log); the control API refuses requests that carry it.
inline constexpr std::string_view kSelfMarkHeader = "Vesk-Self";
// A header dump for the log with the values of Cookie, token, Authorization,
// Set-Cookie and the service's own mark masked.
std::string MaskedHeaderText(const platform::Headers& headers);

struct DiskStatus {
  uint64_t All = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
};
struct DiskUsageResult {
  DiskStatus status;
  platform::Error err;
};
DiskUsageResult GetDiskUsage(const std::string& path);
// Free bytes of the volume holding `path`, or -1 when the query fails.
int64_t GetDiskFree(const std::string& path);

}  // namespace ybase::yutil
