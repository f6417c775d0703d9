/*
 * Finds the body for a request by trying the sources in turn: the complete copy at the cache path,
 * a range copy that covers the request, then the target host. GetCacheFile maps the URL to the
 * path and passes it to findLocalCopy and fetch. In fetch the fill registry decides whether the
 * request reads a running fill, starts one, or fetches alone. A claim from the registry must end
 * exactly once, in Started or Abandon, on every return, because other requests for that path wait
 * for it.
 */
#include "vesk/store/vcachemgr.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "vesk/store/vcachefilewithwriter.h"
#include "vesk/store/vfill.h"
#include "vesk/verrors/verrors.h"
#include "vesk/store/vrangelocalfile.h"
#include "vesk/store/vrealreadcachefile.h"

namespace vesk {

namespace {

// A failed stat counts as no file, so CheckCacheFile answers "nohit" for an unreadable path as
// well as for a directory.
bool isRegularFile(const std::string& path) {
  auto st = platform::StatFile(path);
  return !st.err && !st.value.is_dir;
}

// A body found for `range`, with its total and the window it delivers.
VGetCacheFileResult found(std::unique_ptr<VCacheFile> body, VSource source, const ybase::yutil::ByteRange& range,
                          platform::Error err = {}) {
  VGetCacheFileResult result{nullptr, std::move(err), VNoFileReason::kNone, source, -1, std::nullopt};
  result.total = VCacheFileIOCtrlInt64(*body, VCF_OP_TOTAL_LENGTH).value;
  const int64_t len = body->Len().value;
  if (len >= 0) {
    // A body of 300 bytes for a range whose first byte is 200 gives the window 200 to 500, with
    // the end not included. A negative length leaves the window unset.
    const int64_t first = range.FirstByte(result.total);
    result.window = ybase::yutil::ByteWindow{first, first + len};
  }
  // Moved last, since the length and the total above are read through the body.
  result.value = std::move(body);
  return result;
}

VNoFileReason fetchFailure(const platform::Error& err) {
  // Kept apart from other failures because fetch passes this kind on to the requests waiting for
  // the same start.
  if (err.Is(platform::ErrTimedOut()) || err.Is(platform::ErrCannotConnect())) return VNoFileReason::kUpstreamDown;
  if (err == verrors::NOT_SUPPORT) return VNoFileReason::kNotServable;
  return VNoFileReason::kFetchFailed;
}

}  // namespace

// The parameter hides the member of the same name and is empty after the move, so the body must go
// through this->env.
void VCacheMgr::Init(const std::shared_ptr<ybase::ylog::YLogBase>& base, VStoreEnv env) {
  this->env = std::move(env);
  ya = ybase::ylog::NewLogAgent(base);
  ya.SetPrefix("cacheMgr");
  // Usually there already; without it no copy is written, and each writer says so.
  (void)platform::MakeDir(this->env.cacheRoot, 0777);
}

VGetCacheFileResult VCacheMgr::GetCacheFile(const VCacheFileOptions& options, const ybase::ylog::YLogAgent& log) {
  const std::string cachePath = env.CachePathOf(options.urls);
  if (cachePath.empty()) {
    log.ErrorPrint("VUrl2Pathfile error \n");
    return {nullptr, verrors::UNKOWN, VNoFileReason::kNoCacheKey, {}, -1, {}};
  }
  if (auto local = findLocalCopy(cachePath, options, log)) return std::move(*local);
  return fetch(cachePath, options, log);
}

std::optional<VGetCacheFileResult> VCacheMgr::findLocalCopy(const std::string& cachePath,
                                                            const VCacheFileOptions& options,
                                                            const ybase::ylog::YLogAgent& log) {
  const ybase::yutil::ByteRange& range = options.range;
  // Neither an error nor a value means there is no complete copy. An error is logged, and the
  // search still goes on to the range copies.
  if (auto whole = FindVRealReadCacheFile(cachePath, *env.openCopies, log); whole.err || whole.value) {
    if (whole.err) log.ErrorPrint("CreateVRealReadCacheFile e:%s, url:%s\n", whole.err, options.urls);
    // The known modification second lets the recorder skip setting the file's time again within
    // one second. It has to be read before the body is moved away below.
    env.uses->AccessFile(cachePath, whole.value ? whole.value->ModifiedSecond() : VUseRecorder::kModifiedUnknown);
    if (whole.value) {
      // The range is set before found asks for the length, as the window is counted from the
      // range's first byte. A positioning error travels beside the body and does not start a
      // fetch.
      platform::Error positioned = whole.value->SetRequestRange(range);
      return found(std::move(whole.value), VSource::kLocalCopy, range, positioned);
    }
  }

  const std::string copyDir = platform::SplitPath(cachePath).first;
  const auto infos = checkDelErrFiles(copyDir, VGetVCFileInfos(cachePath));
  if (auto best = findBestHitFileOK(infos, range)) {
    auto created = CreateVRangeLocalFile(copyDir, *best, range, log);
    if (created.err) log.ErrorPrint("CreateVRangeLocalFile e:%s, url:%s\n", created.err, options.urls);
    env.uses->AccessFile(platform::JoinPath(copyDir, best->name), VUseRecorder::kModifiedUnknown);
    // A copy that cannot be opened is treated as a miss, so the request goes on to the target
    // host.
    if (!created.err) return found(std::move(created.value), VSource::kLocalCopy, range);
  }
  return std::nullopt;
}

VGetCacheFileResult VCacheMgr::fetch(const std::string& cachePath, const VCacheFileOptions& options,
                                     const ybase::ylog::YLogAgent& log) {
  const ybase::yutil::ByteRange& range = options.range;
  // One fetch per resource: a request inside a running fill reads it; a
  // request that starts before every running fill starts one.
  const bool loopbackPeer = options.loopbackPeer;
  // This can block while another request's start for the same path is pending. Running fills can
  // come together with a claim: if the only fill begins at byte 500 and the request at byte 0,
  // that fill cannot serve it and a second one is claimed.
  const VFillRegistry::Claim claim = env.fills->FindOrClaim(cachePath, range, loopbackPeer);
  // No claim is held in this case, so there is nothing to abandon.
  if (claim.upstreamDown) {
    log.ErrorPrint("fill start e:%s, url:%s\n", claim.upstreamDown, options.urls);
    return {nullptr, claim.upstreamDown, VNoFileReason::kUpstreamDown, {}, -1, {}};
  }
  if (claim.claimed) {
    // A fill may have published its copy and left the registry between the
    // look at the disk and the claim.
    if (auto local = findLocalCopy(cachePath, options, log)) {
      env.fills->Abandon(cachePath, loopbackPeer);
      return std::move(*local);
    }
  }
  bool settled = false;
  for (const auto& fill : claim.running) {
    // A claim cannot leak through this return: one is given only when each running fill begins
    // after the request's first byte, and Follow refuses such a request.
    if (auto follower = fill->Follow(range, options.urls, log)) {
      log.Print("follow fill:%s\n", fill->TempName());
      return found(std::move(follower), VSource::kFetching, range);
    }
    if (fill->Ended()) {
      // The fill's own task may not have left the registry yet. Removing it here keeps the retry
      // below from meeting the same fill again; a second Remove does nothing.
      env.fills->Remove(cachePath, fill.get());
      settled = true;
    }
  }
  if (settled) {
    // A fill settled meanwhile: its copy, if it made one, is on the disk now.
    if (claim.claimed) env.fills->Abandon(cachePath, loopbackPeer);
    // The claim must be gone before this call, or the new pass could wait in FindOrClaim for its
    // own start to settle.
    return GetCacheFile(options, log);
  }
  if (claim.atLimit) log.Print("fills at limit, fetch without copy\n");
  // Without a claim, either the limit is reached or a running fill begins early enough but refused
  // the reader, for instance because its pace would not reach the range's start soon.
  auto fetched = FetchUpstream(env, options, claim.claimed, log);
  if (fetched.err) {
    const VNoFileReason reason = fetchFailure(fetched.err);
    if (claim.claimed) {
      // The error of an unreachable host goes to the requests waiting on this start, which then
      // give up at once. For other failures an empty error is passed, and the next waiter may try
      // its own start.
      env.fills->Abandon(cachePath, loopbackPeer,
                         reason == VNoFileReason::kUpstreamDown ? fetched.err : platform::Error());
    }
    log.ErrorPrint("CreateCacheFileWithWriter e:%s, url:%s\n", fetched.err, options.urls);
    return {nullptr, fetched.err, reason, {}, -1, {}};
  }
  if (fetched.value.writer) {
    auto fill = std::make_shared<VFill>(env, cachePath, std::move(fetched.value), log);
    // The fill's file holds the request's bytes from its start on.
    auto reader = fill->Follow(range, options.urls, log);
    if (!reader) {
      // Never started, the fill deletes its file when it goes.
      env.fills->Abandon(cachePath, loopbackPeer);
      log.ErrorPrint("fill not readable:%s\n", fill->TempName());
      return {nullptr, verrors::UNKOWN, VNoFileReason::kFetchFailed, {}, -1, {}};
    }
    // Registered before the task runs: a fill that ended first would find nothing to remove, and
    // would then be entered as running and keep its slot. This call also wakes the requests
    // waiting for the start.
    env.fills->Started(cachePath, fill, loopbackPeer);
    // The task holds a shared pointer to the fill, so the fill can outlive both this function and
    // the reader.
    fill->Start(env.fills);
    return found(std::move(reader), VSource::kFetching, range);
  }
  // Without a writer there is no file for others to follow, so the slot is freed and the body
  // belongs to this request alone.
  if (claim.claimed) env.fills->Abandon(cachePath, loopbackPeer);
  return found(CreateCacheFileWithWriter(options.urls, std::move(fetched.value), log), VSource::kFetching, range);
}

std::string VCacheMgr::CheckCacheFile(const std::string& path) {
  const std::string cachePath = env.CachePathOf(env.targetHost + "/" + path);
  if (cachePath.empty()) {
    ya.ErrorPrint("path not find realpath\n");
    return "unkown";
  }
  // Just the complete copy counts; range copies beside it still give "nohit".
  return isRegularFile(cachePath) ? "hit" : "nohit";
}

std::vector<VCFileInfo> VCacheMgr::checkDelErrFiles(const std::string& copyDir, const std::vector<VCFileInfo>& infos) {
  std::vector<VCFileInfo> kept;
  for (const auto& info : infos) {
    if (info.err) {
      ya.ErrorPrint("filename:%s, error:%s\n", info.name, info.err);
      // Left out of the list either way; one that stays is tried again next time.
      (void)platform::RemoveFile(platform::JoinPath(copyDir, info.name));
    } else if (info.state != VCF_STATE_OK || info.fileLen == info.endPos - info.startPos + 1) {
      // Both positions are inclusive: a copy named for bytes 0 to 99 must be 100 bytes long.
      // Copies in another state are kept whatever their size, so the size proves nothing about
      // them.
      kept.push_back(info);
    } else {
      ya.ErrorPrint("filename:%s, error size\n", info.name);
      (void)platform::RemoveFile(platform::JoinPath(copyDir, info.name));  // as above
    }
  }
  return kept;
}

std::optional<VCFileInfo> VCacheMgr::findBestHitFileOK(const std::vector<VCFileInfo>& infos,
                                                        const ybase::yutil::ByteRange& range) {
  for (const auto& info : infos) {
    // The size check in checkDelErrFiles covers just this state, so other copies must not be
    // served.
    if (info.state != VCF_STATE_OK) continue;
    // The range is resolved inside the loop because each copy brings its own total length.
    if (range.Resolve(info.totalLen).Within(info.startPos, info.endPos)) return info;
  }
  return std::nullopt;
}

// The first call creates the manager, once even with several threads. Init must still run before
// the first request, which uses the environment's pointers unchecked.
VCacheMgr& cacheMgr() {
  // Never destroyed: detached tasks use it until the process ends.
  static auto* const mgr = new VCacheMgr;
  return *mgr;
}

}  // namespace vesk
