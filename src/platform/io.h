// A byte stream read pull-style.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace platform {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `len` bytes. The end of the stream is ErrEOF(), returned
  // with 0 bytes or together with the last bytes.
  virtual Result<int64_t> Read(char* buf, int64_t len) = 0;
};

// Reads `reader` to its end; the read error other than the end of the stream.
Result<std::string> ReadAll(Reader& reader);

}  // namespace platform
