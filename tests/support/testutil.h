// Helpers shared by the tests: temporary directories, polling, free ports, files.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it when the object
// goes or, for one that outlives a test body run in a child process, when
// that child ends (RemoveLiveTempDirs).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // `name` below the directory, given with "/" and returned in the
  // platform's form.
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

// Removes the directories of every TempDir still alive. A child process that
// ends with `_exit` skips static destructors and calls this instead.
void RemoveLiveTempDirs();

// Polls `condition` until it holds or the deadline passes; returns its last value.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs task(0) to task(n - 1) on n threads released together; returns when
// every one has ended.
void RunTogether(int n, const std::function<void(int)>& task);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// Directory of the built programs and of the source tree (set by CTest).
std::string BinDir();
std::string SourceDir();

}  // namespace testsupport
