// Making a directory with its missing parents, for the systems' file code
// (posix/files.cpp, windows/files.cpp); not meant for other callers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform::detail {

enum class EntryKind { kMissing, kDirectory, kOther };

// Makes the directory `path` and its missing parents, in a loop and with one
// copy of the path whatever its depth: climbs to the deepest entry that
// exists, then makes the missing directories from the top down. Each call of
// `sys` gets one prefix of the path as a C string (a separator of the copy is
// set to NUL for the call). `sys` tells:
//   IsSep(c)           whether c separates elements;
//   IsRootEnd(p, i)    whether the separator at index i ends the root of p
//                      (a path's first separator always does);
//   Kind(prefix)       what lies at a prefix (kMissing when it cannot tell);
//   Make(prefix)       makes one directory, one made meanwhile counting as made;
//   NotDirectory(prefix)  the error for an entry that is no directory.
template <class Char, class Sys>
Error MakeDirChain(std::basic_string<Char> path, const Sys& sys) {
  size_t end = path.size();
  while (end > 1 && sys.IsSep(path[end - 1])) --end;
  const auto atPrefix = [&path](size_t len, const auto& call) {
    const Char kept = path[len];
    path[len] = Char();
    auto result = call(path.c_str());
    path[len] = kept;
    return result;
  };
  std::vector<size_t> missing;  // lengths of the missing prefixes, deepest first
  for (;;) {
    const EntryKind kind = atPrefix(end, [&](const Char* p) { return sys.Kind(p); });
    if (kind == EntryKind::kDirectory) break;
    if (kind == EntryKind::kOther) return atPrefix(end, [&](const Char* p) { return sys.NotDirectory(p); });
    missing.push_back(end);
    size_t sep = end;
    while (sep > 0 && !sys.IsSep(path[sep - 1])) --sep;
    if (sep <= 1 || sys.IsRootEnd(path, sep - 1)) break;  // the root, or a relative path's first element
    end = sep - 1;
    while (end > 1 && sys.IsSep(path[end - 1])) --end;
  }
  for (auto len = missing.rbegin(); len != missing.rend(); ++len) {
    if (Error err = atPrefix(*len, [&](const Char* p) { return sys.Make(p); })) return err;
  }
  return {};
}

}  // namespace platform::detail
