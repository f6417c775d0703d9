/*
 * Creates numbered download jobs and keeps their progress, which part threads update while
 * observers take copies. One mutex guards the progress of all jobs, whereas the status is a
 * separate atomic.
 */
#include "vesk/preload/request.h"

#include <fmt/format.h>

#include <mutex>

#include "vesk/preload/downloader.h"

namespace vesk::preload {

namespace {
std::atomic<int32_t> IndexSeq{0};
std::mutex progressMux;
}  // namespace

DownloadRequest::DownloadRequest(std::string url_, int32_t seq_) : url(std::move(url_)), seq(seq_) {}

// The job must already be owned by a shared_ptr, as one from CreateDownloadRequest is; otherwise
// shared_from_this throws.
void DownloadRequest::Submit() { submitRequest(shared_from_this()); }

void DownloadRequest::UpdateDownloadSize(int64_t n) {
  std::lock_guard lock(progressMux);
  progress.downloadSize += n;
}

void DownloadRequest::UpdatePartFinished() {
  std::lock_guard lock(progressMux);
  progress.downloadChunk++;
}

void DownloadRequest::SetChunkLen(int32_t n) {
  std::lock_guard lock(progressMux);
  progress.chunkNum = n;
}

void DownloadRequest::SetFileSize(int64_t n) {
  std::lock_guard lock(progressMux);
  progress.fileSize = n;
}

DownloadProgress DownloadRequest::Progress() const {
  std::lock_guard lock(progressMux);
  return progress;
}

std::string DownloadRequest::String() const {
  // Copied before formatting, so the four counts belong together; the status is loaded later and
  // may be newer.
  const DownloadProgress p = Progress();
  const auto finished = std::chrono::duration_cast<std::chrono::seconds>(FinishedTime.time_since_epoch());
  return fmt::format("{{{} {} {{{} {} {} {}}} {} {} {}s {}s {} {}}}", url, seq, p.fileSize, p.downloadSize,
                     p.chunkNum, p.downloadChunk, Status.load(), Tag ? *Tag : "<nil>", ConnectTimeout.count(),
                     ReadTimeout.count(), finished.count(), ErrorInfo);
}

DownloadRequestPtr CreateDownloadRequest(const std::string& url) {
  // fetch_add returns the old value, so the first job gets 0 + 1 = 1, and concurrent callers get
  // distinct numbers.
  return std::make_shared<DownloadRequest>(url, IndexSeq.fetch_add(1) + 1);
}

}  // namespace vesk::preload
