// Deep and long request paths through key making and directory creation.
// Input: a count, a line feed, a part, a line feed, a last part. The request
// target is "/", the part repeated count times and the last part, cut at the
// server's head limit: a few bytes describe a path of thousands of elements.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "vesk/store/vcachefile.h"
#include "vesk/store/vstoreenv.h"

namespace {

constexpr size_t kMaxTarget = 65536;
constexpr char kSep = platform::kPathSeparator;
constexpr size_t kPathLimit = 4096;  // PATH_MAX, with the terminating NUL
constexpr size_t kMadeLength = 1100;

std::string requestTarget(const uint8_t* data, size_t size) {
  const auto fields = fuzz::Fields(data, size, 3);
  size_t count = 0;
  for (char c : fields[0]) {
    if (c < '0' || c > '9') break;
    count = std::min(count * 10 + size_t(c - '0'), kMaxTarget);
  }
  std::string target = "/";
  for (; count > 0 && !fields[1].empty() && target.size() < kMaxTarget; --count) target += fields[1];
  target += fields[2];
  if (target.size() > kMaxTarget) target.resize(kMaxTarget);
  return target;
}

// Makes the directory `path` below `root` (which exists) and checks the
// result; removes what was made, level by level (a removal of the whole
// tree would hold a directory open per level).
void makeAndRemove(const std::string& root, const std::string& path) {
  const platform::Error err = platform::MakeDirAll(path);
  if (!err) FUZZ_CHECK(platform::StatFile(path).value.is_dir);
  // Short names in a short path are always made.
  size_t longest = 0;
  for (size_t from = root.size(); from < path.size();) {
    const size_t sep = std::min(path.find(kSep, from), path.size());
    longest = std::max(longest, sep - from);
    from = sep + 1;
  }
  if (path.size() < 4000 && longest <= 255) FUZZ_CHECK(!err);
  // Nothing beyond the system's path limit was made.
  std::string level = path.substr(0, path.size() < kPathLimit ? path.npos : path.rfind(kSep, kPathLimit - 1));
  for (; level.size() > root.size(); level.resize(level.rfind(kSep))) (void)platform::RemoveDir(level);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string target = requestTarget(data, size);
  static const std::string prefix = vesk::VCacheKeyPrefix("http://127.0.0.1:8080");
  const std::string root = fuzz::ScratchDir();

  // A key stays within its bound and names no copy in any element; its copy
  // directory is made as the writer makes it.
  const std::string key = vesk::VUrl2Pathfile(prefix, target);
  if (!key.empty()) {
    const std::string path = key.substr(prefix.size() + 1);
    FUZZ_CHECK(path.size() <= vesk::kMaxKeyPathBytes);
    FUZZ_CHECK(size_t(std::count(path.begin(), path.end(), kSep)) <= vesk::kMaxKeyPathElements);
    FUZZ_CHECK(key.find("###") == std::string::npos);
    makeAndRemove(root, platform::CleanPath(root + kSep + platform::SplitPath(key).first));
  }

  // Directory creation itself, with deeper paths than any key: the target's
  // path cleaned below the scratch directory (no ".." climbs out of it),
  // made up to a length that keeps each run short...
  std::string path = target.substr(0, target.find_first_of("?#"));
  std::replace(path.begin(), path.end(), '\0', '_');
  std::replace(path.begin(), path.end(), '/', kSep);
  path = platform::CleanPath(kSep + path);
  const size_t made = path.size() <= kMadeLength ? path.npos : path.rfind(kSep, kMadeLength);
  makeAndRemove(root, platform::CleanPath(root + path.substr(0, made)));
  // ... and whole below a file, so that it climbs every level and makes none.
  static const std::string file = [&] {
    const std::string name = root + kSep + "file";
    FUZZ_CHECK(!platform::File::Open(name, platform::kOpenWrite | platform::kOpenCreate).err);
    return name;
  }();
  FUZZ_CHECK(platform::MakeDirAll(file + path));
  return 0;
}
