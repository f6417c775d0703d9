// HLS playlist jobs: the playlist, then each of its segments as a part.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk/preload/request.h"

namespace vesk::preload {

// The part URLs of a playlist job: each segment line of `playlist` under the
// directory of `jobUrl`, with the job URL's query carried over.
std::vector<std::string> playlistPartUrls(std::string_view jobUrl, std::string_view playlist);

void hlsDownload(const DownloadRequestPtr& job);

}  // namespace vesk::preload
