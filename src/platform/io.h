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

// Reads `reader` to its end; the read error other than the end of the
// stream. With a limit (0 or more), a stream longer than `limit` bytes fails
// with ErrTooLong() once more than that has been read.
Result<std::string> ReadAll(Reader& reader, int64_t limit = -1);

// The error of ReadAll for a stream beyond its limit.
const Error& ErrTooLong();

}  // namespace platform
