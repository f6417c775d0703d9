// HLS playlist jobs: the playlist, then each of its segments as a part.
#pragma once

#include "vesk/preload/request.h"

namespace vesk::preload {

void hlsDownload(const DownloadRequestPtr& job);

}  // namespace vesk::preload
