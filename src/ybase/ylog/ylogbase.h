// The one log sink of a process: standard output plus a wrap-around file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace ybase::ylog {

enum Level : int { LNormal = 0, LWarning = 1, LError = 2, LNotOutPut = 3 };
inline constexpr char LevelPrint[] = "NWEX";

class YLogAgent;

class YLogBase : public std::enable_shared_from_this<YLogBase> {
 public:
  // A base with console output on, file output off, level 0, a 10 MiB limit, not started.
  static std::shared_ptr<YLogBase> New();

  void SetLevel(int level);
  void SetStdOutput(bool on);
  void SetFileOutput(bool on);
  void SetFileOutputInfo(std::string file_name, int64_t max_limit);

  // Opens the log file (created 0666, not truncated, written from offset 0) and starts output.
  void Start();
  // Stops output and closes the file.
  void Stop();
  std::string LogFileName() const;
  // Empties the log file and continues writing at its start.
  void ResetLogFile();

  // Writes one finished line; a line whose text (its line feed aside) is
  // longer than kMaxLineBytes is cut to that length, followed by
  // "...[cut N bytes]" and the line feed it had.
  void Output(int level, std::string_view line);
  static constexpr size_t kMaxLineBytes = 64 * 1024;
  bool Accepts(int level) const { return level >= level_; }

  YLogAgent NewLogAgent();

 private:
  YLogBase() = default;

  mutable std::mutex mu_;
  bool isStart_ = false;
  int level_ = 0;
  bool stdOutputOn_ = true;
  bool fileOutputOn_ = false;
  std::string fileNmae_;
  int64_t fileMaxLimit_ = 10485760;
  platform::File fileIO_;
  int64_t fileCurrentPos_ = 0;
};

}  // namespace ybase::ylog
