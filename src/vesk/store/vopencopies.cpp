#include "vesk/store/vopencopies.h"

#include <algorithm>
#include <iterator>

#include "vesk/store/vstoreenv.h"

namespace vesk {

namespace {
// Enough for the segments and files a player asks for over and over, few
// enough to leave the process's descriptor reserve its room.
constexpr size_t kKeptCopies = 16;

// Whether a kept descriptor may still serve: its file has a name.
bool stillNamed(const platform::Result<platform::FileInfo>& info) { return !info.err && info.value.links > 0; }
}  // namespace

platform::Result<VOpenCopies::Opened> VOpenCopies::Open(const std::string& path) {
  if (auto file = take(path)) {
    const auto info = file->Info();
    if (stillNamed(info)) return {{std::move(file), info.value}, {}};
    Forget(path);
  }
  auto opened = platform::File::OpenReadNoFollow(path);
  if (opened.err) return {{}, opened.err};
  auto file = std::make_shared<const platform::File>(std::move(opened.value));
  const auto info = file->Info();
  if (info.err) return {{}, info.err};
  if (!info.value.is_dir) keep(path, file);
  return {{std::move(file), info.value}, {}};
}

std::vector<VOpenCopies::Kept>::iterator VOpenCopies::find(const std::string& path) {
  return std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.path == path; });
}

std::shared_ptr<const platform::File> VOpenCopies::take(const std::string& path) {
  std::lock_guard lock(mu);
  const auto it = find(path);
  if (it == kept.end()) return nullptr;
  std::rotate(it, it + 1, kept.end());
  return kept.back().file;
}

void VOpenCopies::keep(const std::string& path, std::shared_ptr<const platform::File> file) {
  if (capacity == 0) return;
  Kept letGo;  // closes, unless a reader still holds it, once the lock is released
  std::lock_guard lock(mu);
  // Another request may have opened the same path meanwhile: the newer
  // descriptor takes its place.
  auto out = find(path);
  if (out == kept.end() && kept.size() >= capacity) out = kept.begin();
  if (out != kept.end()) {
    letGo = std::move(*out);
    kept.erase(out);
  }
  kept.push_back(Kept{path, std::move(file)});
}

void VOpenCopies::Forget(const std::string& path) {
  Kept letGo;  // as in keep
  std::lock_guard lock(mu);
  const auto it = find(path);
  if (it == kept.end()) return;
  letGo = std::move(*it);
  kept.erase(it);
}

void VOpenCopies::ForgetRemoved() {
  std::vector<Kept> letGo;  // as in keep
  std::lock_guard lock(mu);
  const auto removed =
      std::stable_partition(kept.begin(), kept.end(), [](const Kept& k) { return stillNamed(k.file->Info()); });
  std::move(removed, kept.end(), std::back_inserter(letGo));
  kept.erase(removed, kept.end());
}

// None where an open file would keep the cleaner and the writers from
// removing or replacing it.
std::shared_ptr<VOpenCopies> NewOpenCopies() {
  return std::make_shared<VOpenCopies>(platform::kOpenFileKeepsItsName ? 0 : kKeptCopies);
}

}  // namespace vesk
