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
  for (std::string level = path; level.size() > root.size(); level.resize(level.rfind(kSep))) {
    (void)platform::RemoveDir(level);
  }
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

  // Directory creation itself, with paths of any depth: the target's path
  // cleaned below the scratch directory (no ".." climbs out of it).
  std::string path = target.substr(0, target.find_first_of("?#"));
  std::replace(path.begin(), path.end(), '\0', '_');
  std::replace(path.begin(), path.end(), '/', kSep);
  makeAndRemove(root, platform::CleanPath(root + platform::CleanPath(kSep + path)));
  return 0;
}
