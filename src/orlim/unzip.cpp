#include "orlim/unzip.h"

#include <zip.h>

#include <algorithm>
#include <memory>

#include "orlim/stdlogger.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"

namespace orlim {

namespace {

using platform::Error;

constexpr platform::FileMode kDefaultFileMode = 0666;
constexpr platform::FileMode kDefaultDirMode = 0777;
// The file-type field of Unix mode bits as zip archives record them.
constexpr platform::FileMode kUnixTypeMask = 0170000;
constexpr platform::FileMode kUnixDirectory = 0040000;

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

Error libzipError(const std::string& context, int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error err = Error::New(context + ": " + zip_error_strerror(&ze));
  zip_error_fini(&ze);
  return err;
}

Error fileError(const std::string& context, zip_file_t* zf) {
  return Error::New(context + ": " + zip_error_strerror(zip_file_get_error(zf)));
}

// What an entry is, as its name and recorded attributes say.
struct EntryKind {
  bool is_dir = false;
  platform::FileMode perm = 0;  // permission bits only; 0 when none were recorded
};

EntryKind entryKind(zip_t* za, zip_uint64_t index, const std::string& name) {
  EntryKind kind;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
    switch (opsys) {
      case ZIP_OPSYS_UNIX:
      case ZIP_OPSYS_OS_X: {
        const platform::FileMode mode = platform::FileMode(attr >> 16);
        kind.is_dir = (mode & kUnixTypeMask) == kUnixDirectory;
        kind.perm = mode & 0777;
        break;
      }
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_WINDOWS_NTFS:
      case ZIP_OPSYS_VFAT: {
        constexpr zip_uint32_t kDosReadOnly = 0x01, kDosDirectory = 0x10;
        kind.is_dir = attr & kDosDirectory;
        kind.perm = kind.is_dir ? 0777 : 0666;
        if (attr & kDosReadOnly) kind.perm &= ~platform::FileMode(0222);
        break;
      }
      default:
        break;
    }
  }
  if (!name.empty() && name.back() == '/') kind.is_dir = true;
  return kind;
}

bool isDriveLetter(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

// The entry's path below `dest`, or an error for a name that would lead
// elsewhere. Backslashes count as separators here so that a name means the
// same on every system.
platform::Result<std::string> entryTarget(const std::string& dest, const std::string& name) {
  std::string portable = name;
  std::replace(portable.begin(), portable.end(), '\\', '/');
  const std::string cleaned = platform::CleanPath(portable);
  if (portable.empty() || portable[0] == '/' || isDriveLetter(portable) || cleaned == ".." ||
      cleaned.starts_with("../")) {
    return {{}, Error::New("illegal file path: " + name)};
  }
  // The checked form is the one written: "a\..x/../../y" is "y" here, not a
  // climb out of `dest` where "\" is no separator.
  return {platform::JoinPath(dest, platform::NativePath(portable)), {}};
}

Error copyEntry(zip_file_t* zf, platform::File& out, const std::string& name, zip_uint64_t statedSize) {
  char buf[64 * 1024];
  zip_uint64_t copied = 0;
  // Reading on to the end (0) makes libzip compare the checksum.
  for (;;) {
    const zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) return fileError("read " + name, zf);
    // libzip does not hold an entry to the size the archive states for it.
    copied += zip_uint64_t(n);
    if (copied > statedSize) return Error::New("entry larger than stated: " + name);
    if (auto w = out.Write(buf, n); w.err) return w.err;
  }
}

// What the archive states its entries hold, decompressed, in all.
platform::Result<zip_uint64_t> statedTotal(zip_t* za) {
  zip_uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      return {0, libzipError("stat entry " + std::to_string(i), zip_error_code_zip(zip_get_error(za)))};
    }
    if (__builtin_add_overflow(total, st.size, &total)) return {0, Error::New("archive states more than 2^64 bytes")};
  }
  return {total, {}};
}

// Free bytes of the volume `path` will lie on, asked at its nearest existing ancestor.
platform::Result<uint64_t> freeSpaceFor(std::string path) {
  while (!platform::PathExists(path)) {
    std::string parent = platform::SplitPath(path).first;
    while (parent.size() > 1 && parent.back() == platform::kPathSeparator) parent.pop_back();
    if (parent.empty()) parent = ".";
    if (parent == path) break;
    path = parent;
  }
  auto space = platform::QueryVolumeSpace(path);
  return {space.value.free, space.err};
}

// Refuses an archive whose entries would not fit the destination's volume.
Error checkFits(zip_t* za, const std::string& dest) {
  auto stated = statedTotal(za);
  if (stated.err) return stated.err;
  auto free = freeSpaceFor(dest);
  if (free.err) return free.err;
  if (stated.value > free.value) {
    return Error::New("archive needs " + std::to_string(stated.value) + " bytes, " + std::to_string(free.value) +
                      " free at " + dest);
  }
  return {};
}

Error extractEntry(zip_t* za, zip_uint64_t index, const std::string& dest) {
  const char* raw_name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
  if (!raw_name) return libzipError("entry name", zip_error_code_zip(zip_get_error(za)));
  const std::string name = raw_name;

  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) return libzipError("open " + name, zip_error_code_zip(zip_get_error(za)));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> reader(zf, zip_fclose);

  auto target = entryTarget(dest, name);
  if (target.err) return target.err;
  const EntryKind kind = entryKind(za, index, name);

  Error err;
  if (kind.is_dir) {
    // The owner keeps full access, or the entries below could not be
    // written and the next upgrade could not remove the directory.
    err = platform::MakeDirAll(target.value, (kind.perm ? kind.perm : kDefaultDirMode) | 0700);
  } else {
    // Parents need search permission whatever the file's own bits are.
    err = platform::MakeDirAll(platform::SplitPath(target.value).first, kDefaultDirMode);
    if (!err) {
      auto out = platform::File::Open(target.value, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate | platform::kOpenNoFollow,
                                      kind.perm ? kind.perm : kDefaultFileMode);
      if (out.err) return out.err;
      zip_stat_t st;
      err = zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)
                ? copyEntry(zf, out.value, name, st.size)
                : libzipError("stat " + name, zip_error_code_zip(zip_get_error(za)));
      if (Error close_err = out.value.Close(); !err) err = close_err;
    }
  }
  if (err) return err;
  if (const int code = zip_fclose(reader.release()); code != 0) return libzipError("close " + name, code);
  return {};
}

}  // namespace

Error unzip(const std::string& zipFile, const std::string& dest) {
  logger().Printf("unzip src=%s dest=%s", zipFile, dest);
  // An empty destination would mean the current directory.
  if (dest.empty()) return Error::New("unzip: no destination directory");

  int code = 0;
  Archive za(zip_open(zipFile.c_str(), ZIP_RDONLY, &code));
  if (!za) return libzipError("open " + zipFile, code);
  if (Error err = checkFits(za.get(), dest)) return err;

  if (platform::EntryExists(dest)) {
    // What cannot be removed is overwritten entry by entry.
    (void)platform::RemoveAll(dest);
    logger().Printf("RemoveAll dest= %s", dest);
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (Error err = extractEntry(za.get(), zip_uint64_t(i), dest)) {
      // A partly filled directory may already hold the package's completeness
      // marker; without the directory the launcher installs afresh instead.
      (void)platform::RemoveAll(dest);  // the extraction's error is the one to report
      return err;
    }
  }
  return {};
}

}  // namespace orlim
