/*
 * Fetches URLs and discards the bytes, so a job's results are its status and progress counts.
 * fileDownload handles a plain job on the calling thread; for jobs made of parts, fetchJobText
 * reads the text and downloadParts starts a detached thread per part URL, limited by the shared
 * semaphore, then waits on a countdown. A cancel travels as ErrCancelled and leaves the job's
 * status alone, while other failures set it to errored.
 */
#include "vesk/preload/filedownload.h"

#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "vesk/core/vbodycopy.h"
#include "vesk/preload/downloader.h"
#include "vesk/preload/logger.h"

namespace vesk::preload {

namespace {

// Runs on the part's own thread. Bytes reach the progress record only after the whole body has
// drained, so a part that fails or is cancelled midway adds none.
void fetchPart(const DownloadRequestPtr& job, const std::string& url) {
  const std::string name = urlBaseName(url);
  const auto log = logger();
  log.Print("文件: %s, 开始下载\n", name);
  log.Print("文件: %s, url: %s\n", name, url);

  auto res = makeRequest("GET", url, *job);
  // The cancel has already set the job's status; storing STATUS_ERRORED here would overwrite it.
  if (res.err.Is(platform::ErrCancelled())) return;
  if (res.err) {
    log.ErrorPrint("文件: %s, 请求失败\n%s\n", name, res.err.Text());
    // This status also stops the loop in downloadParts from starting further parts.
    job->SetStatus(STATUS_ERRORED);
    return;
  }
  auto& body = *res.value;
  const auto copied = drainBody(body, *job);
  if (copied.err.Is(platform::ErrCancelled())) {
    body.Close();
    return;
  }
  if (copied.err) {
    log.ErrorPrint("文件: %s, 读取数据失败\n%s\n", name, copied.err.Text());
    job->SetStatus(STATUS_ERRORED);
    body.Close();
    return;
  }
  job->UpdateDownloadSize(copied.value);
  log.Print("文件: %s, 下载完成, 大小:%d\n", name, copied.value);
  body.Close();
}

}  // namespace

platform::Result<int64_t> drainBody(platform::Reader& body, const DownloadRequest& job) {
  VBodyCopyOptions options;
  options.proceed = [&job] { return !job.IsCancelled(); };
  const VBodyCopyResult copied = VCopyBody(body, VDiscardSink(), options);
  switch (copied.end) {
    case VBodyCopyResult::End::kStopped:
      return {copied.read, platform::ErrCancelled()};
    case VBodyCopyResult::End::kEndOfStream:
    // A zero-length read or a reached limit counts as a normal end, just like the end of the
    // stream.
    case VBodyCopyResult::End::kZeroRead:
    case VBodyCopyResult::End::kLimit:
      return {copied.read, {}};
    case VBodyCopyResult::End::kReadError:
    case VBodyCopyResult::End::kWriteError:
      break;
  }
  return {copied.read, copied.err};
}

platform::Result<std::string> fetchJobText(const DownloadRequestPtr& job) {
  auto res = sendRequest("GET", job->url, *job);
  // Starts with the request's error, so the one test at the end covers a failed request as well as
  // a failed or oversized read.
  platform::Result<std::string> text{{}, res.err};
  if (!res.err) {
    text = platform::ReadAll(*res.value, kMaxJobTextBytes);
    res.value->Close();
  }
  // A cancel leaves the job cancelled.
  if (text.err && !text.err.Is(platform::ErrCancelled())) job->SetStatus(STATUS_ERRORED);
  return text;
}

void downloadParts(const DownloadRequestPtr& job, const std::vector<std::string>& urls) {
  job->SetChunkLen(int32_t(urls.size()));
  // Shared with the part tasks, which keep the counter alive when the loop below returns early
  // without waiting.
  auto parts = std::make_shared<ybase::yutil::Countdown>(int64_t(urls.size()));
  for (const auto& url : urls) {
    if (job->IsCancelled() || job->IsErrored()) return;
    limitedDownloadFile(job, parts, url);
  }
  parts->wait();
}

void limitedDownloadFile(const DownloadRequestPtr& job, const PartCounter& parts, const std::string& url) {
  // Taken on the caller's thread, so the loop in downloadParts blocks here instead of piling up
  // threads.
  downloadCh().acquire();
  // Captures copies, because the detached thread can outlive the caller's references.
  std::thread([job, parts, url] {
    fetchPart(job, url);
    downloadCh().release();
    parts->count_down();
    job->UpdatePartFinished();
  }).detach();
}

void fileDownload(const DownloadRequestPtr& job) {
  const std::string name = urlBaseName(job->url);
  const auto log = logger();
  log.Print("文件%s, 开始下载.\n", name);

  auto res = makeRequest("GET", job->url, *job);
  if (res.err.Is(platform::ErrCancelled())) return;
  if (res.err) {
    log.ErrorPrint("文件%s, 无法获取文件信息.\n%s\n", name, res.err.Text());
    job->SetStatus(STATUS_ERRORED);
    return;
  }
  auto& body = *res.value;
  log.Print("文件%s, 文件大小: %d\n", name, body.content_length);
  job->SetFileSize(body.content_length);

  const auto copied = drainBody(body, *job);
  if (copied.err.Is(platform::ErrCancelled())) {
    body.Close();
    return;
  }
  if (copied.err) {
    log.ErrorPrint("文件%s, 读取文件流失败.\n%s\n", name, copied.err.Text());
    job->SetStatus(STATUS_ERRORED);
    body.Close();
    return;
  }
  log.Print("文件%s, 下载完成.\n", name);
  body.Close();
}

std::string urlBaseName(std::string_view url) {
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::string urlDirectory(std::string_view url) {
  // The "//" before an authority is no directory: a URL without a path keeps
  // its scheme and authority whole.
  const auto scheme = url.find("://");
  const bool hasAuthority = scheme != std::string_view::npos && url.find_first_of("/?#") == scheme + 1;
  const size_t authority = hasAuthority ? scheme + 3 : 0;
  const auto slash = url.rfind('/');
  if (slash != std::string_view::npos && slash >= authority) return std::string(url.substr(0, slash));
  if (hasAuthority) return std::string(url.substr(0, url.find_first_of("?#", authority)));
  return std::string(url);
}

std::string carriedQuery(std::string_view url) {
  const auto mark = url.find('?');
  if (mark == std::string_view::npos || mark == 0) return "";
  return std::string(url.substr(mark + 1));
}

std::string appendCarriedQuery(std::string url, const std::string& query) {
  if (query.empty()) return url;
  // With query "k=2", "a.ts" becomes "a.ts?k=2" and "a.ts?x=1" becomes "a.ts?x=1&k=2".
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += query;
  return url;
}

}  // namespace vesk::preload
