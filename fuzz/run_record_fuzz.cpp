// The launcher's run record "run.json". Input: the file's content.
#include <fcntl.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "orlim/runinfo.h"
#include "orlim/stdlogger.h"
#include "platform/files.h"

namespace {

orlim::RunJson readRecord(const std::string& content) {
  static const std::string path = fuzz::ScratchDir() + "/run.json";
  // A new file each time: ext4 flushes a file rewritten after truncation on close.
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << content;
  return orlim::GetRunInfoJson(path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader logs every record it reads in full.
  orlim::logger().SetOutput(platform::File::Open("/dev/null", O_WRONLY).value);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const orlim::RunJson record = readRecord(content);
  // A file that is not JSON leaves both fields empty.
  if (!nlohmann::json::accept(content)) FUZZ_CHECK(record.Version.empty() && record.PID == 0);

  // The record written back reads as the same record.
  const nlohmann::json written = {{"version", record.Version}, {"pid", record.PID}};
  const orlim::RunJson again = readRecord(written.dump());
  FUZZ_CHECK(again.Version == record.Version && again.PID == record.PID);
  return 0;
}
