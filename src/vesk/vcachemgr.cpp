/*
 * Finds a body for a request by trying sources from cheapest to dearest. GetCacheFile turns the
 * URL into a path under the cache directory, opens the regular file there if one exists, then
 * looks beside it for a range copy that covers the request, and at last starts a fetch. A local
 * copy that fails to open is logged and the next source is tried, so only a missing key or a
 * failed fetch leaves the caller without an object. Init sets up the agent that CheckCacheFile and
 * checkDelErrFiles log through.
 */
#include "vesk/vcachemgr.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "vesk/vcacheconfig.h"
#include "vesk/vcachefilewithwriter.h"
#include "vesk/vdisklrumgr.h"
#include "vesk/verrors/verrors.h"
#include "vesk/vrangelocalfile.h"
#include "vesk/vrealreadcachefile.h"

namespace vesk {

namespace {

// A failed stat and a directory both count as "not there", so callers need no error path of their
// own.
bool isRegularFile(const std::string& path) {
  auto st = platform::StatFile(path);
  return !st.err && !st.value.is_dir;
}

// kUpstreamDown is the one reason that changes what cachedServeHTTP does: it answers at once,
// while the other reasons lead to forwarding the request.
VNoFileReason fetchFailure(const platform::Error& err) {
  if (err.Is(platform::ErrTimedOut()) || err.Is(platform::ErrCannotConnect())) return VNoFileReason::kUpstreamDown;
  if (err == verrors::NOT_SUPPORT) return VNoFileReason::kNotServable;
  return VNoFileReason::kFetchFailed;
}

}  // namespace

void VCacheMgr::Init(const std::shared_ptr<ybase::ylog::YLogBase>& base) {
  ya = ybase::ylog::NewLogAgent(base);
  ya.SetPrefix("cacheMgr");
  platform::MakeDir(cacheCofig().GetCachePath(), 0777);
}

VGetCacheFileResult VCacheMgr::GetCacheFile(const VCacheFileOptions& options, const ybase::ylog::YLogAgent& log) {
  const std::string key = VUrl2Pathfile(options.urls);
  if (key.empty()) {
    log.ErrorPrint("VUrl2Pathfile error \n");
    return {nullptr, verrors::UNKOWN, VNoFileReason::kNoCacheKey};
  }
  const std::string cachePath = platform::JoinPath(cacheCofig().GetCachePath(), key);
  const int64_t start = options.rangeStartPos;
  const int64_t end = options.rangeEndPos;

  if (isRegularFile(cachePath)) {
    auto opened = CreateVRealReadCacheFile(cachePath, log);
    if (opened.err) log.ErrorPrint("CreateVRealReadCacheFile e:%s, url:%s\n", opened.err, options.urls);
    diskLRUMgr().AccessFile(cachePath);
    if (!opened.err) {
      platform::Error positioned = opened.value->SetRequestRange(start, end);
      return {std::move(opened.value), positioned};
    }
  }

  const std::string copyDir = platform::SplitPath(cachePath).first;
  // Damaged copies are removed before the search, so a published copy that is shorter than its
  // name says cannot be picked.
  const auto infos = checkDelErrFiles(copyDir, VGetVCFileInfos(cachePath));
  if (auto best = findBestHitFileOK(infos, start, end)) {
    auto created = CreateVRangeLocalFile(copyDir, *best, start, end, log);
    if (created.err) log.ErrorPrint("CreateVRangeLocalFile e:%s, url:%s\n", created.err, options.urls);
    diskLRUMgr().AccessFile(platform::JoinPath(copyDir, best->name));
    if (!created.err) return {std::move(created.value), {}};
  }

  auto tee = CreateCacheFileWithWriter(options, log);
  if (tee.err) {
    log.ErrorPrint("CreateCacheFileWithWriter e:%s, url:%s\n", tee.err, options.urls);
    return {nullptr, tee.err, fetchFailure(tee.err)};
  }
  return {std::move(tee.value), {}};
}

// Looks for the complete copy alone: a range copy still gives "nohit".
std::string VCacheMgr::CheckCacheFile(const std::string& path) {
  const std::string key = VUrl2Pathfile(cacheCofig().GetTargetHost() + "/" + path);
  if (key.empty()) {
    ya.ErrorPrint("path not find realpath\n");
    return "unkown";
  }
  return isRegularFile(platform::JoinPath(cacheCofig().GetCachePath(), key)) ? "hit" : "nohit";
}

std::vector<VCFileInfo> VCacheMgr::checkDelErrFiles(const std::string& copyDir, const std::vector<VCFileInfo>& infos) {
  std::vector<VCFileInfo> kept;
  for (const auto& info : infos) {
    // A published copy must hold its inclusive range exactly: bytes 0 to 99 need a fileLen of 99 -
    // 0 + 1 = 100. Entries in another state are kept without the size test, and findBestHitFileOK
    // passes over them.
    if (info.err) {
      ya.ErrorPrint("filename:%s, error:%s\n", info.name, info.err);
      platform::RemoveFile(platform::JoinPath(copyDir, info.name));
    } else if (info.state != VCF_STATE_OK || info.fileLen == info.endPos - info.startPos + 1) {
      kept.push_back(info);
    } else {
      ya.ErrorPrint("filename:%s, error size\n", info.name);
      platform::RemoveFile(platform::JoinPath(copyDir, info.name));
    }
  }
  return kept;
}

std::optional<VCFileInfo> VCacheMgr::findBestHitFileOK(const std::vector<VCFileInfo>& infos, int64_t start,
                                                        int64_t end) {
  for (const auto& info : infos) {
    if (info.state != VCF_STATE_OK) continue;
    bool covers;
    // Four request forms: whole resource, last `end` bytes, from `start` on, closed range. For the
    // last 200 of 1000 bytes a copy must start at or before 1000 - 200 = 800 and reach byte 999.
    if (start == -1 && end == -1) {
      covers = info.startPos == 0 && info.fileLen == info.endPos - info.startPos + 1 && info.fileLen == info.totalLen;
    } else if (start == -1) {
      covers = info.startPos <= info.totalLen - end && info.endPos >= info.totalLen - 1;
    } else if (end == -1) {
      covers = info.startPos <= start && info.endPos >= info.totalLen - 1;
    } else {
      covers = info.startPos <= start && info.endPos >= end;
    }
    if (covers) return info;
  }
  return std::nullopt;
}

VCacheMgr& cacheMgr() {
  static VCacheMgr mgr;
  return mgr;
}

}  // namespace vesk
