#include "platform/io.h"

namespace platform {

Result<std::string> ReadAll(Reader& reader) {
  std::string data;
  char buf[32768];
  for (;;) {
    auto got = reader.Read(buf, sizeof buf);
    if (got.value > 0) data.append(buf, size_t(got.value));
    if (got.err == ErrEOF()) return {std::move(data), {}};
    if (got.err) return {std::move(data), got.err};
    if (got.value == 0) return {std::move(data), {}};
  }
}

}  // namespace platform
