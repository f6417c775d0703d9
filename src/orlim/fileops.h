// File tests and removal as the launcher uses them.
#pragma once

#include <string>

#include "platform/error.h"

namespace orlim {

// True unless the file system reports that `filename` does not exist; any
// other failure to look counts as existing.
bool fileExists(const std::string& filename);

// Removes one file and logs the outcome.
platform::Error deleteFile(const std::string& path);

}  // namespace orlim
