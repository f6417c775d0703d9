/*
 * Small helpers that give each test its own files, threads and port. Each TempDir enters its path
 * in a set guarded by a mutex and takes it out in its destructor, while RemoveLiveTempDirs deletes
 * whatever the set still holds. WaitUntil turns a condition into bounded polling, and RunTogether
 * holds its threads at a spin barrier before they start their task.
 */
#include "testutil.h"

#include "platform/paths.h"

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <atomic>
#include <vector>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {
std::mutex liveTempDirsMu;
std::set<std::string>& liveTempDirs() {
  // Allocated once and not destroyed, so a TempDir with static lifetime can still unregister
  // itself while the program shuts down.
  static auto* const dirs = new std::set<std::string>;
  return *dirs;
}
}  // namespace

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto dir = std::filesystem::temp_directory_path() / ("vesk-test-" + std::to_string(random()));
    std::error_code ec;
    // Returns false when the directory exists already, so a name in use leads to another random
    // number instead of a shared directory.
    if (std::filesystem::create_directory(dir, ec)) {
      path_ = dir.string();
      std::lock_guard lock(liveTempDirsMu);
      liveTempDirs().insert(path_);
      return;
    }
  }
  throw std::runtime_error("no temporary directory could be created");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which would end the program
  // inside a destructor.
  std::filesystem::remove_all(path_, ec);
  std::lock_guard lock(liveTempDirsMu);
  liveTempDirs().erase(path_);
}

void RemoveLiveTempDirs() {
  std::lock_guard lock(liveTempDirsMu);
  for (const auto& dir : liveTempDirs()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

std::string TempDir::operator/(const std::string& name) const {
  return path_ + platform::kPathSeparator + platform::NativePath(name);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // A last look after the deadline, for a condition that came true between the first check and
    // the clock reading.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RunTogether(int n, const std::function<void(int)>& task) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself in and spins until the count reaches n, so no task starts before
      // the last thread exists.
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      task(i);
    });
  }
  for (auto& t : threads) t.join();
}

int FreePort() {
  boost::asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so another process may take the
  // port before the caller binds it.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string BinDir() {
  const char* v = std::getenv("VESK_BIN_DIR");
  return v ? v : "";
}

std::string SourceDir() {
  const char* v = std::getenv("VESK_SOURCE_DIR");
  return v ? v : "";
}

}  // namespace testsupport
