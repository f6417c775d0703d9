/*
 * Runs HTTP exchanges on a libcurl easy handle that lives as long as its HttpFetcher. Fetch sets
 * all options afresh and passes an Exchange on its stack to the callbacks; curl_easy_perform then
 * calls OnUpload, OnHeader and OnBody before it returns, and the status and local port are read
 * from the handle afterwards. As the handle is shared by all calls, one fetcher must not be used
 * by two threads at once.
 */
#include "http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace testsupport {
namespace {

struct Exchange {
  // Borrowed from the caller of Fetch; valid because the transfer ends before Fetch returns.
  const FetchRequest* request;
  size_t body_sent = 0;
  FetchResponse response;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->response.body.append(data, size * count);
  // libcurl aborts the transfer when a callback reports fewer bytes than it was given.
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& headers = static_cast<Exchange*>(user)->response.headers;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    headers.Clear();  // a new answer starts (after "100 Continue")
    return size * count;
  }
  const size_t colon = line.find(':');
  // The blank line that closes the head ends up here too, being empty once its line ending is
  // stripped.
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  headers.Add(line.substr(0, colon), std::string(value));
  return size * count;
}

size_t OnUpload(char* buf, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string& body = *ex->request->body;
  // A 10-byte body read through a 4-byte buffer goes out as 4, 4 and 2 bytes; a further call
  // returns 0, which tells libcurl that the upload is complete and so ends a chunked body.
  const size_t n = std::min(size * count, body.size() - ex->body_sent);
  std::copy_n(body.data() + ex->body_sent, n, buf);
  ex->body_sent += n;
  return n;
}

}  // namespace

HttpFetcher::HttpFetcher() {
  static std::once_flag global_init;
  // Global initialisation has to come before the first easy handle; call_once keeps this true when
  // several threads create fetchers.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

HttpFetcher::~HttpFetcher() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

FetchResponse HttpFetcher::Fetch(const FetchRequest& request) {
  CURL* curl = static_cast<CURL*>(curl_);
  // Drops the options of the previous call, such as its body or method, but keeps the open
  // connections, which is what makes keep-alive across calls work.
  curl_easy_reset(curl);
  Exchange ex{&request, 0, {}};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ":" + (value.empty() ? "" : " " + value)).c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &ex);
    if (request.chunked) {
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
  }
  if (request.method == "HEAD") {
    // Setting "HEAD" as a custom method would change only the word sent, and libcurl would still
    // wait for a body.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != (request.body ? "POST" : "GET")) {
    // Replaces just the method word: a PUT with a body is still sent the way a POST is, and a
    // DELETE without one the way a GET is.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) ex.response.error = curl_easy_strerror(rc);
  // Stays 0 when no answer arrived, for example after a refused connection.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = static_cast<int>(status);
  long local_port = 0;
  curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &local_port);
  ex.response.local_port = static_cast<int>(local_port);
  // libcurl does not copy the list, and the handle outlives this call, so the list is detached
  // before it is freed.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  return std::move(ex.response);
}

FetchResponse HttpFetch(const FetchRequest& request) { return HttpFetcher().Fetch(request); }

}  // namespace testsupport
