// Zip fixtures, log capture and a stand-in runtime for the launcher's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../../support/testutil.h"

namespace orlimtest {

struct ZipEntry {
  std::string name;
  std::string content;
  uint32_t unixMode = 0;  // file type and permission bits; 0 keeps libzip's default
  bool stored = false;    // no compression, so the content lies in the archive as is
};

// Writes an archive holding `entries` in order; names ending in "/" are directories.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);
// Rewrites the decompressed size that the archive's central directory states
// for every entry (the size libzip reports), leaving the data as it is.
void SetStatedSizes(const std::string& path, uint32_t size);
// An archive with no entries.
void WriteEmptyZip(const std::string& path);
// An archive holding `entries` whose last entry is stored with one content
// byte changed, so its checksum no longer matches.
void WriteCorruptZip(const std::string& path, std::vector<ZipEntry> entries);

// Sends the launcher's log lines to a file of the test while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string Text() const;

 private:
  testsupport::TempDir dir_;
};

// A runtime stand-in at `path` that writes its arguments, one a line, to
// `path` + ".args" and then ends.
void WriteRuntimeStandIn(const std::string& path);
// The arguments the stand-in recorded, waiting for them with a deadline;
// empty when it never ran.
std::vector<std::string> RecordedArgs(const std::string& runtimePath);

// The current umask, which file and directory modes pass through.
mode_t CurrentUmask();

}  // namespace orlimtest
