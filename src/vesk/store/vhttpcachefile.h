// A body fetched from the target host, read at the pace of its reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http_client.h"
#include "vesk/store/vcachefile.h"
#include "vesk/store/vstoreenv.h"
#include "ybase/ylog/ylogagent.h"
#include "ybase/yutil/byterange.h"

namespace vesk {

// A request for a body, as the cache manager receives it.
struct VCacheFileOptions {
  std::string urls;       // request URI (path and query); an absolute URL is accepted too
  std::string userAgent;  // the client's, carried but not used by the cache store
  ybase::yutil::ByteRange range;  // the whole resource unless the request names a range
  // Sent as If-Range with the range: the bytes must be those of this version.
  std::string ifRange{};
  // The request comes from this host (the local app, its player); peers
  // outside it may start only part of the fills.
  bool loopbackPeer = false;
};

// Destroying it without Close ends the upstream exchange all the same (the
// response closes itself).
class VHttpCacheFile final : public VCacheFile {
 public:
  VHttpCacheFile(std::string fullFilename, std::unique_ptr<platform::ClientResponse> proxyResp, int64_t totalLen,
                 int64_t bodyStart, ybase::ylog::YLogAgent log);

  // Ends the upstream response; returns no error.
  platform::Error Close() override;
  std::string GetFullName() const override { return fullFilename; }
  // "VCF_OP_HTTP_CODE": the status as text; "VCF_OP_TOTAL_LENGTH": the
  // resource's total length; other names: empty text and V_NOT_READY.
  VCacheFileIOCtrlResult IOCtrl(const std::string& op, const VCacheFileValue& arg = {}) override;
  // The response's Content-Length; -1 and V_NOT_SUPPORT when it states none.
  platform::Result<int64_t> Len() override;
  platform::Result<int64_t> Read(char* buf, int64_t len) override;
  platform::Result<int64_t> Seek(int64_t offset, int whence) override;
  platform::Result<int64_t> Write(const char* buf, int64_t len) override;
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override;

  // The resource offset of the body's first byte: the start of the
  // Content-Range of a 206, 0 for a 200, -1 when the answer does not tell
  // (or its Content-Range does not span its Content-Length).
  int64_t BodyStart() const { return bodyStart; }
  // What a Range request for more of the same version sends as If-Range:
  // the answer's strong ETag, else its Last-Modified (a weak ETag cannot be
  // used there); empty when it has neither.
  const std::string& IfRangeValidator() const { return ifRangeValidator; }

 private:
  std::string fullFilename;
  std::unique_ptr<platform::ClientResponse> proxyResp;
  int statusCode;
  int64_t contentLength;
  int64_t totalLen;
  int64_t bodyStart;
  std::string ifRangeValidator;
  ybase::ylog::YLogAgent log;
};

// GETs `url` with the requested range through the environment's upstream
// client. An answer with a status other than 200 and 206 is reported and still
// returned; a transport failure is reported with the code 699 and returned as
// the error. A body that `fillsCopy` is read in large chunks (fills are
// few, so the memory this takes stays small).
platform::Result<std::unique_ptr<VHttpCacheFile>> CreateHttpCacheFile(const VStoreEnv& env, const std::string& url,
                                                                      const VCacheFileOptions& options,
                                                                      const ybase::ylog::YLogAgent& log,
                                                                      bool fillsCopy = false);

}  // namespace vesk
