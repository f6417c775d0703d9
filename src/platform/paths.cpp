#include "platform/paths.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace platform {

namespace {
// True when no element of `path` is empty, "." or "..": cleaning would
// return it as it is.
bool isClean(std::string_view path, char sep) {
  if (path == std::string_view(&sep, 1)) return true;  // the root
  // Each element starts after a separator (or at the start) and may be
  // neither empty, ".", nor "..".
  size_t start = path[0] == sep ? 1 : 0;
  for (size_t i = start;; ++i) {
    if (i != path.size() && path[i] != sep) continue;
    const size_t len = i - start;
    if (len == 0 || (len <= 2 && path[start] == '.' && path[i - 1] == '.')) return false;
    if (i == path.size()) return true;
    start = i + 1;
  }
}
}  // namespace

std::string CleanPath(std::string_view path, char sep) {
  if (path.empty()) return ".";
  // Most paths are clean already; they are copied without being taken apart.
  if (isClean(path, sep)) return std::string(path);
  const bool rooted = path[0] == sep;
  std::vector<std::string_view> parts;
  parts.reserve(size_t(std::count(path.begin(), path.end(), sep)) + 1);
  size_t dotdots_kept = 0;  // leading ".." of a relative path that cannot be resolved
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find(sep, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdots_kept) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots_kept;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back(sep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(sep);
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  joined.push_back(kPathSeparator);
  joined.append(b);
  return isClean(joined, kPathSeparator) ? joined : CleanPath(joined);
}

std::pair<std::string, std::string> SplitPath(std::string_view path) {
  const size_t pos = path.rfind(kPathSeparator);
  if (pos == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, pos + 1)), std::string(path.substr(pos + 1))};
}

bool IsAbsPath(std::string_view path) {
#if defined(_WIN32)
  const auto isSep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) return true;
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && isSep(path[2]);
#else
  return !path.empty() && path[0] == '/';
#endif
}

std::string NativePath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', kPathSeparator);
  return out;
}

std::string BaseName(std::string_view path) { return SplitPath(path).second; }

}  // namespace platform
