// Single-file jobs, the part fetch shared by playlist and document jobs, and
// the URL pieces both of those build their part URLs from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "vesk/preload/request.h"
#include "ybase/yutil/ysync.h"

namespace vesk::preload {

// Reads `body` to its end, keeping nothing, or until the job is cancelled;
// the bytes read, and the read error other than the end of the stream
// (platform::ErrCancelled() for a cancel).
platform::Result<int64_t> drainBody(platform::Reader& body, const DownloadRequest& job);

// Most bytes of a playlist or a document description held in memory.
inline constexpr int64_t kMaxJobTextBytes = 16 << 20;

// Counts a job's parts down; the job may wait for zero.
using PartCounter = std::shared_ptr<ybase::yutil::Countdown>;

// Takes a part slot (waiting while all eight are taken), then fetches `url`
// in a task of its own and returns at once. The task gives the slot back,
// counts `parts` down and counts the part as finished, in that order.
void limitedDownloadFile(const DownloadRequestPtr& job, const PartCounter& parts, const std::string& url);

// GETs the job's own URL (a playlist or a document description) as text;
// a failure, or a text longer than kMaxJobTextBytes, marks the job errored.
platform::Result<std::string> fetchJobText(const DownloadRequestPtr& job);

// Sets the job's part count and fetches `urls` through limitedDownloadFile,
// testing for cancellation before each; waits for the parts when all were
// started.
void downloadParts(const DownloadRequestPtr& job, const std::vector<std::string>& urls);

// Fetches the job's URL to its end, or until the job is cancelled, without a
// part slot.
void fileDownload(const DownloadRequestPtr& job);

// The text after the last "/" of a URL, query included.
std::string urlBaseName(std::string_view url);
// The URL up to, not including, its last "/"; a URL with an authority and
// no path up to the end of its authority.
std::string urlDirectory(std::string_view url);
// The text after the first "?" of a URL when that "?" is not its first character.
std::string carriedQuery(std::string_view url);
// Appends a non-empty carried query with "?" or, when the URL has one, "&".
std::string appendCarriedQuery(std::string url, const std::string& query);

}  // namespace vesk::preload
