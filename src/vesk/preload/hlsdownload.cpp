/*
 * Downloads a playlist as text, turns its segment lines into URLs beside the playlist, and passes
 * them to downloadParts, which fetches them and records the outcome in the job.
 */
#include "vesk/preload/hlsdownload.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "vesk/preload/downloader.h"
#include "vesk/preload/filedownload.h"
#include "vesk/preload/logger.h"

namespace vesk::preload {

namespace {

// Every line that is neither empty nor a "#" tag names a segment. Nested
// playlists are not followed: such a line is fetched like a segment.
std::vector<std::string> playlistSegments(std::string_view playlist) {
  std::vector<std::string> segments;
  size_t start = 0;
  // A last line without a newline sets start to size + 1, which ends the loop.
  // "#EXTM3U\na.ts\r\nb.ts" gives "a.ts" and "b.ts".
  while (start <= playlist.size()) {
    size_t end = playlist.find('\n', start);
    if (end == std::string_view::npos) end = playlist.size();
    std::string_view line = playlist.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') segments.emplace_back(line);
    start = end + 1;
  }
  return segments;
}

}  // namespace

std::vector<std::string> playlistPartUrls(std::string_view jobUrl, std::string_view playlist) {
  const std::string base = urlDirectory(jobUrl);
  const std::string query = carriedQuery(jobUrl);
  std::vector<std::string> urls;
  for (const auto& segment : playlistSegments(playlist)) {
    urls.push_back(appendCarriedQuery(base + "/" + segment, query));
  }
  return urls;
}

void hlsDownload(const DownloadRequestPtr& job) {
  logger().Print("M3u8文件, 开始下载: %s\n", urlBaseName(job->url));

  const auto playlist = fetchJobText(job);
  // fetchJobText has already marked a failed job errored and left a cancelled one as it was.
  if (playlist.err) return;
  downloadParts(job, playlistPartUrls(job->url, playlist.value));
}

}  // namespace vesk::preload
