/*
 * Builds the archives, log files and runtime scripts that the launcher's tests feed in and read
 * back. The damaged archives start as valid ones from WriteZip, whose bytes are then read, changed
 * in place and written again. The runtime script and RecordedArgs form a pair: the script renames
 * its finished record into place, and the reader waits for that name.
 */
#include "orlim_testutil.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <sstream>
#include <stdexcept>

#include "orlim/stdlogger.h"
#include "platform/files.h"

namespace orlimtest {

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) throw std::runtime_error("zip_open " + path);
  for (const auto& e : entries) {
    zip_int64_t index;
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The 0 leaves the buffer with the caller, and libzip reads it only in zip_close. `entries`
      // therefore has to stay alive and unchanged until then.
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index >= 0 && e.stored) zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_STORE, 0);
    }
    if (index < 0) throw std::runtime_error("zip add " + e.name + ": " + zip_strerror(za));
    // The Unix mode fills the upper 16 bits of the attributes: S_IFREG | 0755 is 0x81ED and
    // becomes 0x81ED0000.
    if (e.unixMode) zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, e.unixMode << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close " + path + ": " + zip_strerror(za));
}

void SetStatedSizes(const std::string& path, uint32_t size) {
  std::string data = testsupport::ReadFile(path);
  const std::string header("PK\x01\x02", 4);
  constexpr size_t kSizeOffset = 24;  // uncompressed size, little-endian
  // Finds central directory records by their signature, so no name or content in the archive may
  // hold the same four bytes.
  for (size_t at = data.find(header); at != std::string::npos; at = data.find(header, at + 1)) {
    // Lowest byte first: a size of 100 is written as 64 00 00 00 in hex.
    for (size_t i = 0; i < 4; ++i) data[at + kSizeOffset + i] = char((size >> (8 * i)) & 0xff);
  }
  testsupport::WriteFile(path, data);
}

void WriteEmptyZip(const std::string& path) {
  // libzip writes no file for an archive without entries: the end record alone.
  testsupport::WriteFile(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

void WriteCorruptZip(const std::string& path, std::vector<ZipEntry> entries) {
  // Stored content can be found by a plain search. `entries` must not be empty, and the last
  // content should occur nowhere earlier in the file, since the first match is changed.
  entries.back().stored = true;
  WriteZip(path, entries);
  std::string data = testsupport::ReadFile(path);
  const auto at = data.find(entries.back().content);
  if (at == std::string::npos) throw std::runtime_error("stored content not found in " + path);
  // Flips one bit, as from 'c' (0x63) to 'C' (0x43). The length stays the same, so the checksum
  // alone gives the damage away.
  data[at] ^= 0x20;
  testsupport::WriteFile(path, data);
}

LogCapture::LogCapture() {
  auto file = platform::File::Open(dir_ / "log.txt", platform::kOpenWrite | platform::kOpenCreate | platform::kOpenAppend);
  if (file.err) throw std::runtime_error(file.err.Text());
  orlim::logger().SetOutput(std::move(file.value));
}

// Runs before dir_ is destroyed, so the logger lets go of the file before its directory is
// removed.
LogCapture::~LogCapture() { orlim::logger().ResetOutput(); }

std::string LogCapture::Text() const { return testsupport::ReadFile(dir_ / "log.txt"); }

void WriteRuntimeStandIn(const std::string& path) {
  testsupport::WriteFile(path,
                         "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                         "mv \"$0.args.tmp\" \"$0.args\"\n");
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> RecordedArgs(const std::string& runtimePath) {
  const std::string file = runtimePath + ".args";
  // The rename in the script makes the name appear with the content complete, so its existence is
  // enough to wait for.
  if (!testsupport::WaitUntil([&] { return ::access(file.c_str(), F_OK) == 0; }, std::chrono::seconds(5))) return {};
  std::vector<std::string> out;
  std::istringstream in(testsupport::ReadFile(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

mode_t CurrentUmask() {
  // The mask can be read only by setting another one. It is 0 for the whole process until the next
  // call, so no other thread should create files meanwhile.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace orlimtest
