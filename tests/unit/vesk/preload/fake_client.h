// A scripted HTTP client for the download jobs: answers per URL, records what
// was asked, and can hold a request until the test opens its gate.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace preloadtest {

struct Answer {
  Answer(int status_ = 200, std::string body_ = "", bool announceLength_ = true)
      : status(status_), body(std::move(body_)), announceLength(announceLength_) {}
  static Answer Refused(platform::Error e) {
    Answer a;
    a.err = std::move(e);
    return a;
  }
  static Answer CutShort(std::string body, platform::Error e) {
    Answer a(200, std::move(body));
    a.readErr = std::move(e);
    return a;
  }
  static Answer Redirect(int status, std::string location) {
    Answer a(status);
    a.headers.Set("Location", std::move(location));
    return a;
  }
  // A body that repeats `body` for as long as `open` holds, then ends.
  static Answer Endless(std::shared_ptr<std::atomic<bool>> open) {
    Answer a(200, "data", false);
    a.endless = std::move(open);
    return a;
  }

  int status;
  std::string body;
  bool announceLength;      // Content-Length stated
  platform::Error err;      // transport error instead of a response
  platform::Error readErr;  // body ends with this error instead of EOF
  platform::Headers headers;
  std::shared_ptr<std::atomic<bool>> endless;
};

class FakeResponse : public platform::ClientResponse {
 public:
  FakeResponse(const Answer& a, std::shared_ptr<std::atomic<int>> closes)
      : body_(a.body), readErr_(a.readErr), endless_(a.endless), closes_(std::move(closes)) {
    status = a.status;
    headers = a.headers;
    content_length = a.announceLength ? int64_t(a.body.size()) : -1;
  }
  platform::Result<int64_t> Read(char* buf, int64_t len) override {
    const int64_t n = std::min<int64_t>(len, int64_t(body_.size() - pos_));
    std::copy_n(body_.data() + pos_, n, buf);
    pos_ += size_t(n);
    if (endless_ && *endless_) {
      pos_ %= body_.size();
      return {n, {}};
    }
    if (pos_ < body_.size()) return {n, {}};
    return {n, readErr_ ? readErr_ : platform::ErrEOF()};
  }
  void Close() override { closes_->fetch_add(1); }

 private:
  std::string body_;
  size_t pos_ = 0;
  platform::Error readErr_;
  std::shared_ptr<std::atomic<bool>> endless_;
  std::shared_ptr<std::atomic<int>> closes_;
};

class FakeClient : public platform::HttpClient {
 public:
  // URLs without an answer get 200 with the body "data".
  void Set(const std::string& url, Answer a) {
    std::lock_guard lock(mu_);
    answers_[url] = std::move(a);
  }
  void Hold(const std::string& url) {
    std::lock_guard lock(mu_);
    held_.insert(url);
  }
  void Open(const std::string& url) {
    std::lock_guard lock(mu_);
    held_.erase(url);
    cv_.notify_all();
  }

  platform::Result<std::unique_ptr<platform::ClientResponse>> Do(const platform::ClientRequest& req) override {
    std::unique_lock lock(mu_);
    requested_.push_back(req.url);
    cv_.wait(lock, [&] { return held_.count(req.url) == 0; });
    auto it = answers_.find(req.url);
    const Answer a = it == answers_.end() ? Answer{200, "data"} : it->second;
    if (a.err) return {nullptr, a.err};
    return {std::make_unique<FakeResponse>(a, closes_), {}};
  }

  std::vector<std::string> Requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }
  bool WasRequested(const std::string& url) {
    const auto all = Requested();
    return std::find(all.begin(), all.end(), url) != all.end();
  }
  size_t RequestCount() { return Requested().size(); }
  int Closes() const { return closes_->load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::set<std::string> held_;
  std::vector<std::string> requested_;
  std::shared_ptr<std::atomic<int>> closes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace preloadtest
