#include "vesk/front/vpreloadmgr.h"

#include <boost/url/parse.hpp>

#include <chrono>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/task_threads.h"
#include "vesk/store/vcachemgr.h"
#include "vesk/core/vglobalstat.h"
#include "vesk/core/vlog.h"
#include "vesk/core/vbodycopy.h"
#include "vesk/core/vtimelimits.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

namespace {

constexpr auto kPreloadReadLimit = std::chrono::seconds(15);

std::string trimLineEnds(std::string text) {
  auto is_end = [](char c) { return c == '\r' || c == '\n'; };
  while (!text.empty() && is_end(text.back())) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && is_end(text[lead])) ++lead;
  return text.substr(lead);
}

// Reads a stream line by line, each line with its "\n"; a last line without
// one is never returned.
class LineReader {
 public:
  explicit LineReader(platform::Reader& reader) : reader_(reader) {}
  bool Next(std::string& line) {
    for (;;) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        line = pending_.substr(0, nl + 1);
        pending_.erase(0, nl + 1);
        return true;
      }
      if (ended_) return false;
      char buf[4096];
      auto got = reader_.Read(buf, sizeof buf);
      // The end of the stream may come together with its last bytes.
      if (got.value > 0) pending_.append(buf, size_t(got.value));
      ended_ = got.value <= 0 || got.err;
    }
  }

 private:
  platform::Reader& reader_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace

void VPreloadMgr::Init(const std::shared_ptr<ybase::ylog::YLogBase>& base) {
  ya = ybase::ylog::NewLogAgent(base);
  ya.SetPrefix("PreLoadMgr");
  ya.Print("Init\n");
}

std::string VPreloadMgr::LoadM3u8TS(const std::string& m3u8Url, const std::string& mode) {
  ya.Print("LoadM3u8TS, m3u8Url:%s, preloadMode:%s\n", m3u8Url, mode);
  const VStoreEnv& env = cacheMgr().Env();
  const std::string fileName = platform::JoinPath(env.cacheRoot, VUrl2Pathfile(env.keyPrefix, m3u8Url));
  auto opened = platform::File::OpenReadNoFollow(fileName);
  if (opened.err) {
    ya.ErrorPrint("open file:%s, e:%s\n", fileName, opened.err);
    return "";
  }
  if (auto line = firstSegmentLine(opened.value)) {
    std::string address = getTSUrl(*line, m3u8Url, ya);
    platform::RunDetached([this, address] { preloadFile(address); });
  }
  return "";
}

std::optional<std::string> firstSegmentLine(platform::Reader& playlist) {
  LineReader lines(playlist);
  std::string line;
  bool afterExtinf = false;
  while (lines.Next(line)) {
    if (afterExtinf) return line;
    if (line.size() >= 7 && line.compare(0, 7, "#EXTINF") == 0) afterExtinf = true;
  }
  return std::nullopt;
}

std::string VPreloadMgr::getTSUrl(const std::string& tsPath, const std::string& m3u8Url,
                                  const ybase::ylog::YLogAgent&) const {
  if (tsPath.rfind("http://", 0) == 0 || tsPath.rfind("https://", 0) == 0) return trimLineEnds(tsPath);
  auto parsed = boost::urls::parse_uri_reference(m3u8Url);
  if (!parsed) return "";
  std::string path = parsed->path();
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // A URL path: its separator is "/" on every platform.
  const std::string cleaned = platform::CleanPath(path, '/');
  const std::string dir = cleaned.substr(0, cleaned.rfind('/') + 1);
  std::string line = trimLineEnds(tsPath);
  for (char& c : line) {
    if (c == '\\') c = '/';
  }
  std::string joined = (dir.empty() || dir.back() != '/' ? dir + "/" : dir) + line;
  // A leading "//" would name a host, not a path of the target host.
  const size_t slashes = joined.find_first_not_of('/');
  if (slashes != std::string::npos && slashes > 1) joined.erase(0, slashes - 1);
  return joined;
}

void VPreloadMgr::preloadFile(const std::string& address) {
  const int n = preloadIndex.fetch_add(1) + 1;
  ybase::ylog::YLogAgent log = ybase::ylog::NewLogAgent(LB());
  log.SetPrefix(fmt::format("PreLoad:{},{}", n, LogBaseName(ybase::yutil::GetHttpBaseName(address))));
  log.Print("preloadFile:%s\n", address);

  VCacheFileOptions options;
  options.urls = address;
  auto got = cacheMgr().GetCacheFile(options, log);
  if (!got.value) {
    log.ErrorPrint("VMgr().GetCacheFile e:%s\n", got.err);
    return;
  }
  VCacheFile& file = *got.value;
  if (got.source != VSource::kFetching) {
    log.Print("not preload, state:%s\n", "hit");
    (void)file.Close();  // the body logs its own close; nothing is left to undo
    return;
  }
  // The limit is a deadline on every read, so a stalled target host cannot
  // hold the pull past it.
  const auto deadline = std::chrono::steady_clock::now() + VTimeLimit(kPreloadReadLimit);
  file.SetReadDeadline(deadline);
  log.Print("start download\n");
  const auto pastDeadline = [&] { return std::chrono::steady_clock::now() >= deadline; };
  VBodyCopyOptions pull;
  pull.proceed = [&] { return !pastDeadline(); };
  pull.onChunk = [](int64_t n) { VGStat().IncCacheSize(n); };
  const VBodyCopyResult copied = VCopyBody(file, VDiscardSink(), pull);
  if (copied.end == VBodyCopyResult::End::kEndOfStream) {
    VGStat().IncPreload();
    (void)file.Close();  // as above
    log.Print("preload complete recv io.EOF\n");
    return;
  }
  if (copied.end == VBodyCopyResult::End::kStopped || pastDeadline()) {
    log.Print("preload recv timeout\n");
  } else {
    log.Print("preload error recv error:%s\n", copied.err);
  }
  (void)file.Close();  // as above
}

VPreloadMgr& preloadMgr() {
  // Never destroyed: detached tasks use it until the process ends.
  static auto* const mgr = new VPreloadMgr;
  return *mgr;
}

}  // namespace vesk
