/*
 * Moves a body from a reader to a sink, one piece per turn of a single loop, until the stream
 * ends, a side fails, the limit is reached or the caller stops it. Each turn either passes a
 * window of a local file to the sink's SendFile or reads into a buffer and calls Write. Both
 * public copy functions run this loop, and only the one for cache bodies enables windows.
 */
#include "vesk/core/vbodycopy.h"

#include <algorithm>
#include <vector>

#include "platform/sysinfo.h"
#include "vesk/verrors/verrors.h"

namespace vesk {

namespace {

using End = VBodyCopyResult::End;

// File windows go out in large pieces: the kernel copies them, and a piece
// that does not fit the socket waits for the client once, however many
// sends it then takes.
constexpr int64_t kWindowChunk = 64 * 1024 * 1024;

// Overrides SendFile too, since the base version fails and would end a copy from a body with file
// windows.
class DiscardSink final : public VBodySink {
 public:
  platform::Result<int64_t> Write(const char*, int64_t len) override { return {len, {}}; }
  platform::Result<int64_t> SendFile(platform::NativeFile, int64_t, int64_t len) override { return {len, {}}; }
};

// The copy loop; `file` is the cache body when it may expose file windows.
VBodyCopyResult copy(platform::Reader& from, VCacheFile* file, VBodySink& to, const VBodyCopyOptions& options) {
  const int64_t chunk = VCF_READ_BUFFER_LEN();
  VBodyCopyResult out;
  std::vector<char> buf;
  // Caps a piece at what the limit leaves: with limit 100000 and chunks of 32768, three full reads
  // take 98304 and the fourth asks for 1696.
  const auto left = [&](int64_t most) { return options.limit < 0 ? most : std::min(most, options.limit - out.read); };
  for (;;) {
    if (options.limit >= 0 && out.read >= options.limit) {
      out.end = End::kLimit;
      return out;
    }
    if (options.proceed && !options.proceed()) {
      out.end = End::kStopped;
      return out;
    }
    if (auto window = file ? file->LocalWindow() : std::nullopt) {
      const int64_t n = std::min(left(kWindowChunk), window->remaining);
      // The limit check above leaves at least one byte to copy, so n is 0 or less only when the
      // window has nothing remaining.
      if (n <= 0) {
        out.end = End::kEndOfStream;
        return out;
      }
      if (options.onChunk) options.onChunk(n);
      out.read += n;
      auto put = to.SendFile(window->fd, window->offset, n);
      // Runs before the error check, so the file moves past the bytes the sink reports even when
      // sending failed.
      const platform::Error advanced = file->Advance(put.value);
      if (put.err) {
        out.end = End::kWriteError;
        out.err = put.err;
        return out;
      }
      out.sent += n;
      if (advanced) {
        out.end = End::kReadError;
        out.err = advanced;
        return out;
      }
      continue;
    }
    // Allocated at the first plain read, so a body sent wholly by windows needs no buffer.
    if (buf.empty()) buf.resize(size_t(chunk));
    auto got = from.Read(buf.data(), left(chunk));
    // Bytes can arrive together with an error or the end, so they are delivered before `got.err`
    // is looked at.
    if (got.value > 0) {
      if (options.onChunk) options.onChunk(got.value);
      out.read += got.value;
      auto put = to.Write(buf.data(), got.value);
      if (put.err) {
        out.end = End::kWriteError;
        out.err = put.err;
        return out;
      }
      out.sent += got.value;
    }
    if (got.err == platform::ErrEOF()) {
      out.end = End::kEndOfStream;
      return out;
    }
    if (got.err) {
      out.end = End::kReadError;
      out.err = got.err;
      return out;
    }
    if (got.value == 0) {
      out.end = End::kZeroRead;
      return out;
    }
  }
}

}  // namespace

int64_t VCF_READ_BUFFER_LEN() {
  static const int64_t len = 8 * platform::MemoryPageSize();
  return len;
}

platform::Result<int64_t> VBodySink::SendFile(platform::NativeFile, int64_t, int64_t) { return {0, verrors::NOT_SUPPORT}; }

VBodySink& VDiscardSink() {
  // Never destroyed: detached tasks use it until the process ends.
  static auto* const sink = new DiscardSink;
  return *sink;
}

VBodyCopyResult VCopyBody(platform::Reader& from, VBodySink& to, const VBodyCopyOptions& options) {
  return copy(from, nullptr, to, options);
}

VBodyCopyResult VCopyBody(VCacheFile& from, VBodySink& to, const VBodyCopyOptions& options) {
  // The same object serves as reader and as window source, so the loop can switch between the two
  // from turn to turn.
  return copy(from, &from, to, options);
}

}  // namespace vesk
