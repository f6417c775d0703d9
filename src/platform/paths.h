// Lexical path handling with the platform separator; the file system is not consulted.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Whether `path` is absolute: "/..." here; "X:\..." or a "\\server" path on
// Windows.
bool IsAbsPath(std::string_view path);

// `path` with every "/" turned into the platform separator.
std::string NativePath(std::string_view path);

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
