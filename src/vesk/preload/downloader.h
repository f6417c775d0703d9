// The download queue: pending and running lists, the dispatcher that runs at
// most two jobs at once, cancellation and the package's HTTP request.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"
#include "ybase/yutil/ysync.h"
#include "vesk/preload/request.h"

namespace vesk::preload {

class PendingRequestHolder {
 public:
  // Marks the job pending, appends it and wakes the dispatcher.
  void addRequest(const DownloadRequestPtr& job);
  // Whether a listed job carries a Tag equal to the job's.
  bool exists(const DownloadRequest& job);
  // Waits for a job and removes it from the head of the list.
  DownloadRequestPtr offerRequest();
  // Marks every listed job cancelled and empties the list.
  void CancelAll();

 private:
  std::deque<DownloadRequestPtr> tasks;
  std::mutex mutex;
  std::condition_variable cond;
};

class RunningRequestHolder {
 public:
  void PushTask(const DownloadRequestPtr& job);
  // Removes that very job; the others keep their order.
  void RemoveTask(const DownloadRequest& job);
  bool exists(const DownloadRequest& job);
  void CancelAll();

 private:
  std::vector<DownloadRequestPtr> tasks;
  std::mutex mutex;
};

// The pending list; the first call creates it and starts the dispatcher.
PendingRequestHolder& ObtainPendingHolder();
RunningRequestHolder& runningRequestHolder();

// Part fetches in flight at once in the whole process.
ybase::yutil::Semaphore& downloadCh();

void submitRequest(const DownloadRequestPtr& job);
// Cancels every pending and every running job. Running jobs start no further
// part, and their requests end at once, also one waiting for an answer or
// for body bytes.
void CancelAllRequest();

// Whether a job may fetch `url`: http on a loopback host or localhost at the
// service's own port. The jobs exist to fill this service's cache; any other
// address would let whoever posts a list reach hosts of the user's network.
bool IsServiceUrl(const std::string& url);

// Whether `url` (absolute, or a reference) addresses the service's control
// API: its path, percent-decoded once and cleaned as the server routes it,
// is "/veskapi" or lies below "/veskapi/". Fetches made to fill the cache
// never go there. False for text that does not parse as a URL (IsServiceUrl
// refuses it).
bool IsControlApiUrl(const std::string& url);

// The client of the download jobs: default settings (no overall time limit,
// http and https only) except that it follows no redirect itself, created on
// first use.
std::shared_ptr<platform::HttpClient> downloadClient();
// Replaces that client (tests use a scripted one).
void SetDownloadClient(std::shared_ptr<platform::HttpClient> client);

// Sends a request of `job` without body to an address that IsServiceUrl
// accepts and that is not of the control API (bytes beyond ASCII in `url`
// percent-encoded); any other fails the request unsent. A redirect is
// followed, at most 10 in a row, under the same rule. A cancel of the job ends the exchange, and a read of its body, with
// platform::ErrCancelled(); the job must outlive the response.
platform::Result<std::unique_ptr<platform::ClientResponse>> sendRequest(const std::string& method,
                                                                        const std::string& url,
                                                                        const DownloadRequest& job);

// sendRequest, accepting only status 200 or 206; any other status closes the
// response and fails with "server status code '<n>' error".
platform::Result<std::unique_ptr<platform::ClientResponse>> makeRequest(const std::string& method,
                                                                        const std::string& url,
                                                                        const DownloadRequest& job);

}  // namespace vesk::preload
