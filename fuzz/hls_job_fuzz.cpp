// Playlist download jobs: the part URLs built from a playlist.
// Input: the job URL, line feed, the playlist.
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdint>

#include "fuzz_support.h"
#include "vesk/core/vcacheconfig.h"
#include "vesk/preload/downloader.h"
#include "vesk/preload/filedownload.h"
#include "vesk/preload/hlsdownload.h"

using vesk::preload::playlistPartUrls;

// The service's port, the one a job may fetch from.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::cacheCofig().SetProxyPort(8876);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = fuzz::Fields(data, size, 2);
  const std::string& jobUrl = fields[0];
  const std::string& playlist = fields[1];

  const auto urls = playlistPartUrls(jobUrl, playlist);
  // The parts of a job on this service stay on it (what does not parse is
  // never fetched).
  if (vesk::preload::IsServiceUrl(jobUrl)) {
    for (const auto& url : urls) FUZZ_CHECK(vesk::preload::IsServiceUrl(url) || !boost::urls::parse_uri(url));
  }
  FUZZ_CHECK(urls.size() <= size_t(std::count(playlist.begin(), playlist.end(), '\n')) + 1);
  const std::string prefix = vesk::preload::urlDirectory(jobUrl) + "/";
  const std::string query = vesk::preload::carriedQuery(jobUrl);
  for (const auto& url : urls) {
    FUZZ_CHECK(url.starts_with(prefix));
    // Between the directory and the carried query: one segment line as written.
    const size_t tail = query.empty() ? 0 : query.size() + 1;
    FUZZ_CHECK(url.size() > prefix.size() + tail);
    const std::string segment = url.substr(prefix.size(), url.size() - prefix.size() - tail);
    FUZZ_CHECK(segment.front() != '#' && segment.find('\n') == std::string::npos);
    FUZZ_CHECK(playlist.find(segment) != std::string::npos);
    if (!query.empty()) FUZZ_CHECK(url.ends_with(query));
  }

  // Windows line ends give the same parts.
  if (playlist.find('\r') == std::string::npos) {
    std::string crlf;
    for (char c : playlist) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    FUZZ_CHECK(playlistPartUrls(jobUrl, crlf) == urls);
  }
  return 0;
}
