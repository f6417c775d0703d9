/*
 * Drains a Reader into a string in chunks of up to 32 KiB, returning what was read so far along
 * with any error.
 */
#include "platform/io.h"

namespace platform {

const Error& ErrTooLong() {
  static const Error err = Error::New("stream longer than allowed");
  return err;
}

Result<std::string> ReadAll(Reader& reader, int64_t limit) {
  std::string data;
  char buf[32768];
  for (;;) {
    auto got = reader.Read(buf, sizeof buf);
    // Bytes are kept before the error is looked at, since the last ones may arrive together with
    // ErrEOF().
    if (got.value > 0) data.append(buf, size_t(got.value));
    if (limit >= 0 && int64_t(data.size()) > limit) return {std::move(data), ErrTooLong()};
    if (got.err == ErrEOF()) return {std::move(data), {}};
    if (got.err) return {std::move(data), got.err};
    // Zero bytes without an error also end the stream, which avoids looping forever.
    if (got.value == 0) return {std::move(data), {}};
  }
}

}  // namespace platform
