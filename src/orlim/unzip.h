// Extraction of a zip archive into a directory that it replaces.
#pragma once

#include <string>

#include "platform/error.h"

namespace orlim {

// Replaces `dest` with the content of the archive `zipFile`. Nothing is ever
// written outside `dest`: entry names that are absolute, carry a drive letter
// or climb out with ".." end the extraction with an error, and every entry
// becomes a plain file or directory. Each entry's checksum is verified. When
// an entry fails, `dest` is removed rather than left partly filled.
platform::Error unzip(const std::string& zipFile, const std::string& dest);

}  // namespace orlim
