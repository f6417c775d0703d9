// One background download job and its progress record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vesk::preload {

inline constexpr int32_t STATUS_CREATED = 0;
inline constexpr int32_t STATUS_PENDING = 1;
inline constexpr int32_t STATUS_RUNNING = 2;
inline constexpr int32_t STATUS_ERRORED = 3;
inline constexpr int32_t STATUS_FINISHED = 4;
inline constexpr int32_t STATUS_CANCELLED = 5;

// Every record is read and written under one package-wide lock.
struct DownloadProgress {
  int64_t fileSize = 0;
  int64_t downloadSize = 0;
  int32_t chunkNum = 0;
  int32_t downloadChunk = 0;
};

class DownloadRequest : public std::enable_shared_from_this<DownloadRequest> {
 public:
  DownloadRequest(std::string url, int32_t seq);

  void SetStatus(int32_t status) { Status.store(status); }
  bool IsCancelled() const { return Status.load() == STATUS_CANCELLED; }
  bool IsErrored() const { return Status.load() == STATUS_ERRORED; }
  // Queues the job unless a job with an equal Tag is pending or running.
  void Submit();

  void UpdateDownloadSize(int64_t n);
  void UpdatePartFinished();
  void SetChunkLen(int32_t n);
  void SetFileSize(int64_t n);
  // A copy of the progress record, for observers.
  DownloadProgress Progress() const;

  // The fields in declaration order, separated by blanks.
  std::string String() const;

  const std::string url;
  const int32_t seq;

 private:
  DownloadProgress progress;

 public:
  std::atomic<int32_t> Status{STATUS_CREATED};
  // Jobs with equal Tags are duplicates; set before Submit.
  std::optional<std::string> Tag;
  std::chrono::seconds ConnectTimeout{20};
  std::chrono::seconds ReadTimeout{180};
  std::chrono::system_clock::time_point FinishedTime{};
  std::string ErrorInfo;
};

using DownloadRequestPtr = std::shared_ptr<DownloadRequest>;

// A new job with the next sequence number (the first job is 1); queues nothing.
DownloadRequestPtr CreateDownloadRequest(const std::string& url);

}  // namespace vesk::preload
