/*
 * Sends one GET to the target host and wraps the answer as a forward-only body stream.
 * CreateHttpCacheFile checks the URL, builds the headers, and works out from the status and
 * Content-Range where the body lies in the resource; the VHttpCacheFile it returns then owns the
 * response. Reads go straight to that response until Close drops it, while the facts copied from
 * its headers stay readable.
 */
#include "vesk/store/vhttpcachefile.h"

#include <boost/url/parse.hpp>

#include "platform/strconv.h"
#include "vesk/verrors/verrors.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

namespace {

// What a fill takes from the network at once: eight times libcurl's default,
// so a fill moves at the target host's speed with few system calls.
constexpr int64_t kFillReceiveBytes = 128 * 1024;

// The first byte position of a Content-Range value "bytes FIRST-LAST/TOTAL",
// or -1; -1 too when the span disagrees with a body of `bodyLen` bytes (-1:
// untold), which would make a part of the resource pass for all of it.
int64_t contentRangeStart(std::string_view value, int64_t bodyLen) {
  if (!value.starts_with("bytes ")) return -1;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return -1;
  auto first = platform::ParseInt(value.substr(0, dash));
  auto last = platform::ParseInt(value.substr(dash + 1, slash - dash - 1));
  if (first.err || last.err || first.value < 0 || last.value < first.value) return -1;
  // Both ends are inclusive: "bytes 100-199/1000" with a body of 100 bytes gives 199 - 100 = 99 =
  // 100 - 1, so 100 is returned; with a body of 1000 bytes it gives -1.
  if (bodyLen >= 0 && last.value - first.value != bodyLen - 1) return -1;
  return first.value;
}

std::string ifRangeValidatorOf(const platform::Headers& headers) {
  const std::string& etag = headers.Get("ETag");
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  return headers.Get("Last-Modified");
}

}  // namespace

// `proxyResp` must not be null. The initializers read through `this->proxyResp` because the
// parameter of that name is already moved from, which also requires the member to stay declared
// before those filled from it.
VHttpCacheFile::VHttpCacheFile(std::string fullFilename, std::unique_ptr<platform::ClientResponse> proxyResp,
                               int64_t totalLen, int64_t bodyStart, ybase::ylog::YLogAgent log)
    : fullFilename(std::move(fullFilename)),
      proxyResp(std::move(proxyResp)),
      statusCode(this->proxyResp->status),
      contentLength(this->proxyResp->content_length),
      totalLen(totalLen),
      bodyStart(bodyStart),
      ifRangeValidator(ifRangeValidatorOf(this->proxyResp->headers)),
      log(std::move(log)) {}

platform::Result<std::unique_ptr<VHttpCacheFile>> CreateHttpCacheFile(const VStoreEnv& env, const std::string& url,
                                                                      const VCacheFileOptions& options,
                                                                      const ybase::ylog::YLogAgent& log,
                                                                      bool fillsCopy) {
  log.Print("CreateHttpCacheFile urls:%s\n", url);
  // A URL that does not parse as absolute returns here, before any request is sent and without a
  // ResDown report.
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    return {nullptr, platform::Error::New(parsed.error().message())};
  }
  platform::ClientRequest req;
  req.url = url;
  if (fillsCopy) req.receive_buffer_bytes = kFillReceiveBytes;
  // Asked unencoded so that the body arrives with its length.
  if (url.find("/info.json") != std::string::npos) req.headers.Set("Accept-Encoding", "identity");
  req.headers.Set("User-Agent", env.userAgent);
  const std::string range = options.range.HeaderValue();
  if (!range.empty()) req.headers.Set("Range", range);
  // If-Range has a meaning only beside Range. If the validator no longer matches, the host answers
  // 200 with the whole resource, so callers must look at the body's start rather than assume their
  // range was honoured.
  if (!range.empty() && !options.ifRange.empty()) req.headers.Set("If-Range", options.ifRange);

  log.Print("--->:%s\n", ybase::yutil::MaskedHeaderText(req.headers));
  auto sent = env.upstream->Do(req);
  if (sent.err) {
    env.reports->ResDown(url, 699, sent.err.Text());
    return {nullptr, sent.err};
  }
  platform::ClientResponse& resp = *sent.value;
  log.Print("<---:code:%d, %s\n", resp.status, resp.status_text);
  log.Print("<---:%s\n", ybase::yutil::MaskedHeaderText(resp.headers));

  int64_t totalLen = 0;
  int64_t bodyStart = -1;
  if (resp.status == 200 || resp.status == 206) {
    const std::string& contentRange = resp.headers.Get("Content-Range");
    totalLen = contentRange.empty() ? resp.content_length : ybase::yutil::PaserHttpContentRange(contentRange);
    if (resp.status == 200) {
      bodyStart = 0;
    } else if (!contentRange.empty()) {
      // For "bytes 500-999/2000" with a Content-Length of 500 the body starts at 500. A 206
      // without Content-Range keeps -1.
      bodyStart = contentRangeStart(contentRange, resp.content_length);
    }
  } else {
    env.reports->ResDown(url, resp.status, resp.status_text);
  }
  return {std::make_unique<VHttpCacheFile>(url, std::move(sent.value), totalLen, bodyStart, log), {}};
}

// A repeated call only logs. Afterwards Read and Len give V_NOT_READY, but IOCtrl still answers
// from the copied fields.
platform::Error VHttpCacheFile::Close() {
  log.Print("VHttpCacheFile Close:%s\n", fullFilename);
  if (proxyResp) {
    proxyResp->Close();
    proxyResp.reset();
  }
  return {};
}

VCacheFileIOCtrlResult VHttpCacheFile::IOCtrl(const std::string& op, const VCacheFileValue&) {
  if (op == VCF_OP_HTTP_CODE) return {std::to_string(statusCode), {}};
  if (op == VCF_OP_TOTAL_LENGTH) return {totalLen, {}};
  return {std::string(), verrors::NOT_READY};
}

// Counts this body, not the resource: 500 for a 206 of bytes 500-999 out of 2000.
platform::Result<int64_t> VHttpCacheFile::Len() {
  if (!proxyResp) return {-1, verrors::NOT_READY};
  if (contentLength < 0) return {-1, verrors::NOT_SUPPORT};
  return {contentLength, {}};
}

platform::Result<int64_t> VHttpCacheFile::Read(char* buf, int64_t len) {
  if (!proxyResp) return {-1, verrors::NOT_READY};
  return proxyResp->Read(buf, len);
}

void VHttpCacheFile::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  if (proxyResp) proxyResp->SetReadDeadline(deadline);
}

platform::Result<int64_t> VHttpCacheFile::Seek(int64_t, int) { return {-1, verrors::NOT_SUPPORT}; }

platform::Result<int64_t> VHttpCacheFile::Write(const char*, int64_t) { return {-1, verrors::NOT_SUPPORT}; }

}  // namespace vesk
