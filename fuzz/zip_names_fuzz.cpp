// Entry names of the launcher's zip archives. Input: one entry name per
// line; a name ending in "/" is a directory, a line beginning with "@" an
// entry (named by the rest of the line) recorded as a symbolic link.
#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "fuzz_support.h"
#include "orlim/stdlogger.h"
#include "orlim/unzip.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  bool link = false;
};

std::vector<Entry> entries(const std::string& text) {
  std::vector<Entry> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    Entry e{text.substr(from, nl - from)};
    if (e.name.starts_with("@")) {
      e.name.erase(0, 1);
      e.link = true;
    }
    out.push_back(std::move(e));
    from = nl + 1;
  }
  return out;
}

// Writes the archive; entries libzip refuses (a repeated name) are left out.
std::vector<Entry> writeArchive(const std::string& path, const std::vector<Entry>& wanted) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  FUZZ_CHECK(za != nullptr);
  std::vector<Entry> written;
  for (const auto& e : wanted) {
    zip_int64_t index;
    if (e.name.ends_with("/")) {
      index = zip_dir_add(za, e.name.c_str(), 0);
    } else {
      zip_source_t* src = zip_source_buffer(za, "x", 1, 0);
      index = zip_file_add(za, e.name.c_str(), src, 0);
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) continue;
    zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_STORE, 0);  // names matter here, not deflate
    if (e.link) zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    written.push_back(e);
  }
  FUZZ_CHECK(zip_close(za) == 0);
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orlim::logger().SetOutput(platform::File::Open("/dev/null", O_WRONLY).value);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // names are C strings
  const fs::path root = fuzz::ScratchDir();
  const fs::path archive = root / "package.nw.zip";
  // Deep enough that a name climbing out a few levels still lands in root.
  const fs::path dest = root / "home" / ".vesk" / "package.nw";
  const auto written = writeArchive(archive, entries(text));
  if (written.empty()) return 0;  // libzip writes no archive without entries

  const platform::Error err = orlim::unzip(archive, dest);

  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const bool inside = p.native().starts_with(dest.native() + "/");
    FUZZ_CHECK(inside || p == archive || p == dest || dest.native().starts_with(p.native() + "/"));
    FUZZ_CHECK(!it->is_symlink());
  }
  if (!err) {
    for (const auto& e : written) {
      // Backslashes in names are separators on every system.
      std::string name = e.name;
      std::replace(name.begin(), name.end(), '\\', '/');
      FUZZ_CHECK(fs::exists(platform::JoinPath(dest.native(), name)));
    }
  }
  fs::remove_all(dest);
  fs::remove(archive);
  return 0;
}
