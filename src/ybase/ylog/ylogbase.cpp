#include "ybase/ylog/ylogbase.h"

#include <cstdio>

#include "ybase/ylog/ylogagent.h"

namespace ybase::ylog {

std::shared_ptr<YLogBase> YLogBase::New() { return std::shared_ptr<YLogBase>(new YLogBase()); }

void YLogBase::SetLevel(int level) {
  std::lock_guard lock(mu_);
  level_ = level;
}

void YLogBase::SetStdOutput(bool on) {
  std::lock_guard lock(mu_);
  stdOutputOn_ = on;
}

void YLogBase::SetFileOutput(bool on) {
  std::lock_guard lock(mu_);
  fileOutputOn_ = on;
}

void YLogBase::SetFileOutputInfo(std::string file_name, int64_t max_limit) {
  std::lock_guard lock(mu_);
  fileNmae_ = std::move(file_name);
  fileMaxLimit_ = max_limit;
}

void YLogBase::Start() {
  std::lock_guard lock(mu_);
  if (!fileNmae_.empty() && !fileIO_.IsOpen()) {
    auto opened = platform::File::Open(fileNmae_, platform::kOpenReadWrite | platform::kOpenCreate, 0666);
    if (!opened.err) {
      fileIO_ = std::move(opened.value);
      fileIO_.Seek(0, SEEK_SET);
      fileCurrentPos_ = 0;
    }
  }
  isStart_ = true;
}

void YLogBase::Stop() {
  std::lock_guard lock(mu_);
  isStart_ = false;
  fileIO_.Close();
  fileCurrentPos_ = 0;
}

std::string YLogBase::LogFileName() const {
  std::lock_guard lock(mu_);
  return fileNmae_;
}

void YLogBase::ResetLogFile() {
  std::lock_guard lock(mu_);
  if (!fileOutputOn_ || !fileIO_.IsOpen()) return;
  fileCurrentPos_ = 0;
  fileIO_.Truncate(0);
  fileIO_.Seek(0, SEEK_SET);
}

void YLogBase::Output(int level, std::string_view line) {
  if (line.empty()) return;
  std::lock_guard lock(mu_);
  if (!isStart_ || level < level_) return;
  if (stdOutputOn_) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (!fileOutputOn_ || !fileIO_.IsOpen()) return;
  auto written = fileIO_.Write(line.data(), int64_t(line.size()));
  if (written.err) return;
  fileCurrentPos_ += written.value;
  if (fileCurrentPos_ > fileMaxLimit_) {
    fileIO_.Seek(0, SEEK_SET);
    fileCurrentPos_ = 0;
  }
}

YLogAgent YLogBase::NewLogAgent() { return YLogAgent(shared_from_this()); }

}  // namespace ybase::ylog
