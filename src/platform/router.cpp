#include <algorithm>

#include "platform/http_server.h"
#include "platform/paths.h"
#include "platform/url.h"

namespace platform {
namespace {

// The canonical form of a request path: rooted, cleaned, with the trailing
// "/" of the original kept.
std::string CanonicalPath(const std::string& path) {
  if (path.empty() || path.front() != '/') return CanonicalPath("/" + path);
  std::string clean = CleanPath(path, '/');
  if (path.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

// True when CanonicalPath would return the path unchanged: rooted, no empty
// element before the last one, no "." or ".." element.
bool IsCanonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(start, end - start);
    if (elem == "." || elem == "..") return false;
    if (elem.empty() && end != path.size()) return false;
    start = end + 1;
  }
  return true;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A client gone while reading a short answer needs no handling.
void WriteString(ResponseWriter& w, std::string_view s) { (void)w.Write(s.data(), static_cast<int64_t>(s.size())); }

// 301 to `path` (decoded), keeping the request's query.
void RedirectTo(ResponseWriter& w, const Request& r, const std::string& path) {
  std::string location = PathEscape(path);
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  if (get_or_head) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Location", location);
  w.WriteHeader(301);
  if (r.method == "GET") WriteString(w, "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

void NotFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  WriteString(w, "404 page not found\n");
}

bool IsSubtree(const std::string& pattern) { return !pattern.empty() && pattern.back() == '/'; }

}  // namespace

void Router::Handle(const std::string& pattern, Handler handler) {
  auto same = std::find_if(routes_.begin(), routes_.end(), [&](const auto& route) { return route.first == pattern; });
  if (same != routes_.end()) {
    same->second = std::move(handler);
    return;
  }
  // Longest patterns first, so the first match is the most specific one.
  auto pos = std::find_if(routes_.begin(), routes_.end(),
                          [&](const auto& route) { return route.first.size() < pattern.size(); });
  routes_.emplace(pos, pattern, std::move(handler));
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  std::string cleaned;
  const std::string& path = IsCanonical(r.path) ? r.path : (cleaned = CanonicalPath(r.path));
  const auto registered = [&](const auto& is_pattern) {
    return std::any_of(routes_.begin(), routes_.end(), [&](const auto& route) { return is_pattern(route.first); });
  };
  const auto same = [&](const std::string& pattern) { return pattern == path; };
  const auto subtree_of_path = [&](const std::string& pattern) {
    return pattern.size() == path.size() + 1 && IsSubtree(pattern) && pattern.compare(0, path.size(), path) == 0;
  };
  // "/tree" when only the subtree "/tree/" is registered.
  if (!IsSubtree(path) && !registered(same) && registered(subtree_of_path)) {
    RedirectTo(w, r, path + "/");
    return;
  }
  if (path != r.path) {
    RedirectTo(w, r, path);
    return;
  }
  for (const auto& [pattern, handler] : routes_) {
    const bool match = IsSubtree(pattern) ? path.compare(0, pattern.size(), pattern) == 0 : path == pattern;
    if (match) {
      handler(w, r);
      return;
    }
  }
  NotFound(w);
}

}  // namespace platform
