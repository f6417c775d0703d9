/*
 * Queues download jobs, runs at most two at a time, and sends their HTTP requests. submitRequest
 * lists a job as pending; a dispatcher thread, started on the first use of the pending holder,
 * takes a slot, then the oldest job, and gives it a thread that picks the download by URL. The
 * job's status is the shared state: cancelling only sets it, and a running request notices by
 * polling. Each address sendRequest fetches, redirects included, must pass fetchRefusal first.
 */
#include "vesk/preload/downloader.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "platform/paths.h"
#include "platform/url.h"
#include "vesk/preload/docdownload.h"
#include "vesk/preload/filedownload.h"
#include "vesk/preload/hlsdownload.h"
#include "vesk/preload/logger.h"
#include "vesk/core/vcacheconfig.h"
#include "vesk/core/vselfmark.h"

namespace vesk::preload {

namespace {

// Package-wide objects live until the process ends; detached tasks use them
// until the very end, so none of them is ever destroyed.
ybase::yutil::Semaphore& taskCh() {
  // Acquired by the dispatcher and released by the job's own thread, so a slot changes hands
  // between threads.
  static auto* slots = new ybase::yutil::Semaphore(2);
  return *slots;
}

// A job without a tag never counts as a duplicate. The has_value test is needed because two empty
// optionals compare equal.
bool sameTag(const DownloadRequest& listed, const DownloadRequest& job) {
  return listed.Tag.has_value() && listed.Tag == job.Tag;
}

// The kind of a job follows from its URL.
void runKind(const DownloadRequestPtr& job) {
  const auto m3u8 = job->url.find(".m3u8");
  const auto json = job->url.find(".json");
  if (m3u8 != std::string::npos && m3u8 > 0) {
    hlsDownload(job);
  } else if (json != std::string::npos && json > 0) {
    documentDownload(job);
  } else {
    fileDownload(job);
  }
}

// Runs on a detached thread with a slot already taken for it. The download functions return
// nothing and report failure through the status alone, so whatever is neither cancelled nor
// errored at the end counts as finished.
void runJob(const DownloadRequestPtr& job) {
  logger().Print("Request Start.\n");
  job->SetStatus(STATUS_RUNNING);
  // Listed before the work starts, so that CancelAll and the duplicate check can find the job
  // while it downloads.
  runningRequestHolder().PushTask(job);

  runKind(job);

  // The slot goes back before the job leaves the running list.
  taskCh().release();
  runningRequestHolder().RemoveTask(*job);
  const int32_t status = job->Status.load();
  if (status == STATUS_CANCELLED) {
    logger().Print("Request Cancelled.\n");
  } else if (status == STATUS_ERRORED) {
    logger().Print("Request Errored.\n");
  } else {
    job->SetStatus(STATUS_FINISHED);
    logger().Print("Request Finished.\n");
  }
}

// Takes a slot before looking at the queue, so while two jobs run the
// dispatcher holds no job and new jobs stay pending.
[[noreturn]] void runDownloader(PendingRequestHolder& holder) {
  for (;;) {
    taskCh().acquire();
    // offerRequest is an argument, so it blocks here on the dispatcher thread until a job arrives;
    // the new thread starts only then. Without detach, destroying the joinable thread object would
    // end the process.
    std::thread(runJob, holder.offerRequest()).detach();
  }
}

constexpr int kMaxRedirects = 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL as the client sends it: bytes beyond ASCII (names of playlist
// lines and pages) percent-encoded, so that the address checked is the one
// fetched.
std::string encodeNonAscii(const std::string& url) {
  // The UTF-8 bytes C3 A9 become "%C3%A9". ASCII passes unchanged, "%" included, so existing
  // escapes are not encoded twice.
  std::string encoded;
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x80) {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return encoded;
}

// Why a job may not fetch `url`; empty when it may.
std::string fetchRefusal(const std::string& url) {
  // An address can belong to the service and still be one of its control API, so passing the first
  // test does not settle the second.
  if (!IsServiceUrl(url)) return "not an address of this service";
  if (IsControlApiUrl(url)) return "an address of the control API";
  return "";
}

std::mutex clientMu;
// Callers must hold clientMu, both to read the slot and to replace its client.
std::shared_ptr<platform::HttpClient>& clientSlot() {
  static auto* client = new std::shared_ptr<platform::HttpClient>();
  return *client;
}

}  // namespace

void PendingRequestHolder::addRequest(const DownloadRequestPtr& job) {
  {
    std::lock_guard lock(mutex);
    // Set under the lock and before listing, so a CancelAll that finds the job cannot have its
    // mark overwritten by this one.
    job->SetStatus(STATUS_PENDING);
    tasks.push_back(job);
  }
  cond.notify_one();
  logger().Print("Add Request Success.\n");
}

bool PendingRequestHolder::exists(const DownloadRequest& job) {
  std::lock_guard lock(mutex);
  return std::any_of(tasks.begin(), tasks.end(), [&](const DownloadRequestPtr& t) { return sameTag(*t, job); });
}

DownloadRequestPtr PendingRequestHolder::offerRequest() {
  std::unique_lock lock(mutex);
  // The loop covers spurious wakeups and the notify from CancelAll, which leaves the list empty.
  while (tasks.empty()) {
    logger().Print("Waiting Request...\n");
    cond.wait(lock);
  }
  DownloadRequestPtr job = std::move(tasks.front());
  tasks.pop_front();
  lock.unlock();
  logger().Print("Offer Request Success.\n");
  return job;
}

// Jobs dropped here never reach runJob, so the mark set here is the only sign of their end.
void PendingRequestHolder::CancelAll() {
  {
    std::lock_guard lock(mutex);
    for (const auto& t : tasks) t->SetStatus(STATUS_CANCELLED);
    tasks.clear();
  }
  cond.notify_one();
}

void RunningRequestHolder::PushTask(const DownloadRequestPtr& job) {
  std::lock_guard lock(mutex);
  job->SetStatus(STATUS_RUNNING);
  tasks.push_back(job);
}

void RunningRequestHolder::RemoveTask(const DownloadRequest& job) {
  std::lock_guard lock(mutex);
  // Matched by object, not by tag, since untagged jobs could not be told apart. Finding nothing is
  // normal: CancelAll may have emptied the list already.
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const DownloadRequestPtr& t) { return t.get() == &job; });
  if (it != tasks.end()) tasks.erase(it);
}

bool RunningRequestHolder::exists(const DownloadRequest& job) {
  std::lock_guard lock(mutex);
  return std::any_of(tasks.begin(), tasks.end(), [&](const DownloadRequestPtr& t) { return sameTag(*t, job); });
}

// Only marks the jobs. Their threads keep their own pointers and go on until they notice the
// status.
void RunningRequestHolder::CancelAll() {
  std::lock_guard lock(mutex);
  for (const auto& t : tasks) t->SetStatus(STATUS_CANCELLED);
  tasks.clear();
}

// The first call also starts the dispatcher; call_once keeps concurrent first callers from
// creating two holders or two dispatchers. std::ref is needed because std::thread copies its
// arguments.
PendingRequestHolder& ObtainPendingHolder() {
  static std::once_flag once;
  static PendingRequestHolder* holder = nullptr;
  std::call_once(once, [] {
    holder = new PendingRequestHolder();
    std::thread(runDownloader, std::ref(*holder)).detach();
  });
  return *holder;
}

RunningRequestHolder& runningRequestHolder() {
  static auto* holder = new RunningRequestHolder();
  return *holder;
}

// Eight slots shared by the whole process, independent of the two job slots in taskCh.
ybase::yutil::Semaphore& downloadCh() {
  static auto* slots = new ybase::yutil::Semaphore(8);
  return *slots;
}

// A job whose tag is already listed is dropped with a warning only: the caller gets no result, and
// the job's status stays as it was.
void submitRequest(const DownloadRequestPtr& job) {
  auto& pending = ObtainPendingHolder();
  if (pending.exists(*job)) {
    logger().WarnPrint("Request exists in pending list. %s\n", job->String());
    return;
  }
  if (runningRequestHolder().exists(*job)) {
    logger().WarnPrint("Request exists in running list. %s\n", job->String());
    return;
  }
  pending.addRequest(job);
  logger().Print("SubmitRequest Success: %d\n", job->seq);
}

void CancelAllRequest() {
  // Pending jobs go first, so that slots freed by cancelled running jobs do not pull older waiting
  // ones into action.
  ObtainPendingHolder().CancelAll();
  runningRequestHolder().CancelAll();
}

bool IsServiceUrl(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || parsed->has_userinfo()) return false;
  const int port = parsed->has_port() ? parsed->port_number() : boost::urls::default_port(boost::urls::scheme::http);
  return platform::IsLoopbackHost(parsed->encoded_host()) && port == cacheCofig().GetProxyPort();
}

// Compares the path in the form the server will route: "/x/%2e%2e/veskapi/a" decodes and cleans to
// "/veskapi/a" and matches, while "/veskapi2" does not. An unparsable URL yields false, so false
// alone does not mean that a URL may be fetched; fetchRefusal asks IsServiceUrl first.
bool IsControlApiUrl(const std::string& url) {
  const auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return false;
  // The server decodes the path once, and redirects a path with "." or ".."
  // elements or empty ones to its cleaned form.
  const auto decoded = platform::PathUnescape(parsed->encoded_path());
  if (decoded.err) return false;  // the server answers 400
  const std::string path = platform::CleanPath("/" + decoded.value, '/');
  return path == "/veskapi" || path.starts_with("/veskapi/");
}

// Built on first use. Callers get a shared pointer, so a client replaced meanwhile stays alive
// until they let go of it.
std::shared_ptr<platform::HttpClient> downloadClient() {
  std::lock_guard lock(clientMu);
  auto& client = clientSlot();
  if (!client) {
    platform::ClientOptions options;
    options.max_redirects = 0;  // sendRequest follows only the allowed ones
    VMarkOwnRequests(options);
    client = platform::HttpClient::Create(options);
  }
  return client;
}

// Passing null makes the next downloadClient call build a default client again.
void SetDownloadClient(std::shared_ptr<platform::HttpClient> client) {
  std::lock_guard lock(clientMu);
  clientSlot() = std::move(client);
}

platform::Result<std::unique_ptr<platform::ClientResponse>> sendRequest(const std::string& method,
                                                                        const std::string& url,
                                                                        const DownloadRequest& job) {
  platform::ClientRequest request;
  request.method = method;
  request.url = encodeNonAscii(url);
  // Holds `job` by reference, so the job must outlive the request. This is how a status of
  // cancelled reaches a transfer under way.
  request.cancelled = [&job] { return job.IsCancelled(); };
  // Every URL a job fetches passes here: its own, its parts' and redirects.
  std::string location;  // of the last redirect followed
  for (int redirects = 0;; ++redirects) {
    if (const std::string why = fetchRefusal(request.url); !why.empty()) {
      return {nullptr, platform::Error::New(redirects == 0 ? why + ": " + url
                                                           : "redirect to a refused address: " + location)};
    }
    auto res = downloadClient()->Do(request);
    // A redirect status without a Location is returned as an ordinary answer; makeRequest then
    // rejects it by its status.
    if (res.err || !isRedirect(res.value->status) || !res.value->headers.Has("Location")) return res;
    location = res.value->headers.Get("Location");
    res.value->Close();
    // Counts redirects already followed: ten are, and the eleventh redirect answer ends in this
    // error.
    if (redirects == kMaxRedirects) {
      return {nullptr, platform::Error::New(fmt::format("stopped after {} redirects", kMaxRedirects))};
    }
    request.url = platform::ResolveReference(request.url, location);
  }
}

platform::Result<std::unique_ptr<platform::ClientResponse>> makeRequest(const std::string& method,
                                                                        const std::string& url,
                                                                        const DownloadRequest& job) {
  auto res = sendRequest(method, url, job);
  if (res.err) return res;
  const int status = res.value->status;
  if (status != 200 && status != 206) {
    // The caller gets no response object on this path, so the body is closed here.
    res.value->Close();
    return {nullptr, platform::Error::New(fmt::format("server status code '{}' error", status))};
  }
  return res;
}

}  // namespace vesk::preload
