// Shared pieces of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// A broken invariant aborts, so that libFuzzer reports and keeps the input.
#define FUZZ_CHECK(cond)                                                                      \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond);      \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace fuzz {

// Splits an input into `n` fields at its first n - 1 line feeds; the last
// field keeps the rest, line feeds included. Missing fields are empty.
inline std::vector<std::string> Fields(const uint8_t* data, size_t size, size_t n) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  while (fields.size() + 1 < n) {
    const size_t nl = rest.find('\n');
    fields.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  fields.emplace_back(rest);
  return fields;
}

// A fresh directory for the whole run (under $TMPDIR), removed when the
// fuzzer exits normally.
inline const std::string& ScratchDir() {
  struct Scratch {
    std::string path = (std::filesystem::temp_directory_path() / "vesk-fuzz-XXXXXX").string();
    Scratch() {
      if (!mkdtemp(path.data())) {
        std::perror("mkdtemp");
        std::abort();
      }
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Scratch dir;
  return dir.path;
}

}  // namespace fuzz
