// Lexical path handling with the platform separator; the file system is not consulted.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform {

inline constexpr char kPathSeparator = '/';

// Collapses repeated separators, removes "." elements and resolves ".."
// against the element before it (never above the root of a rooted path).
// An empty result becomes ".".
std::string CleanPath(std::string_view path, char sep = kPathSeparator);

// Joins two paths with one separator and cleans the result; empty parts are skipped.
std::string JoinPath(std::string_view a, std::string_view b);

// Splits after the last separator: ("/a/b/c.ts") -> ("/a/b/", "c.ts").
std::pair<std::string, std::string> SplitPath(std::string_view path);

// The last element (after the last separator).
std::string BaseName(std::string_view path);

}  // namespace platform
