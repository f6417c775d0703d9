/*
 * Checks what CreateHttpCacheFile asks of an upstream and how the resulting VHttpCacheFile hands
 * out the answer. The fixture's origin picks its answer, generated bytes or a fault, by the
 * request path and records what it received, so the tests can compare headers, lengths and body.
 * Failed downloads are followed into the resdown reports, and the last test covers which calls
 * still answer once the file is closed.
 */
#include "vesk/store/vhttpcachefile.h"

#include <gtest/gtest.h>

#include "upstream_testutil.h"
#include "vesk/verrors/verrors.h"

namespace vesk {
namespace {

using ybase::yutil::ByteRange;

using testsupport::Origin;

class HttpCacheFile : public vesktest::UpstreamTest {
 protected:
  // The options carry the path alone, while the address argument is the full upstream address.
  // Passing -1 for both start and end asks for the whole resource.
  platform::Result<std::unique_ptr<VHttpCacheFile>> fetch(const std::string& path, int64_t start, int64_t end) {
    VCacheFileOptions options;
    options.urls = path;
    // Must not reach the origin: the request is expected to carry the proxy's own name instead.
    options.userAgent = "client agent";
    options.range = ByteRange::FromPair(start, end);
    return CreateHttpCacheFile(env, origin->Url() + path, options, reqLog());
  }
};

TEST_F(HttpCacheFile, RequestHeadersAndAnswer) {
  // The suffix row asks for the last 500 of 5000 bytes, so its body starts at 5000 - 500 = 4500.
  // In the norange row the origin answers 200 in spite of the Range header, so length and body
  // start must describe the whole resource, 5000 bytes from 0, and not the range asked for.
  const struct {
    std::string path;
    int64_t start, end;
    std::string range;           // the Range header sent, "" for none
    std::string acceptEncoding;  // the Accept-Encoding header sent
    int code;
    int64_t len, total, bodyStart;
  } cases[] = {
      {"/gen/5000/v/a.mp4", -1, -1, "", "", 200, 5000, 5000, 0},
      {"/gen/5000/v/a.mp4", 2000, -1, "bytes=2000-", "", 206, 3000, 5000, 2000},
      {"/gen/5000/v/a.mp4", -1, 500, "bytes=-500", "", 206, 500, 5000, 4500},
      {"/gen/5000/v/a.mp4", 2000, 2999, "bytes=2000-2999", "", 206, 1000, 5000, 2000},
      {"/gen/300/doc/info.json?page=1", -1, -1, "", "identity", 200, 300, 300, 0},
      {"/__fault/norange/5000/v/a.mp4", 2000, -1, "bytes=2000-", "", 200, 5000, 5000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    // Clears the recorded requests, so the check for exactly one request counts this case alone.
    origin->Reset();
    auto fetched = fetch(c.path, c.start, c.end);
    ASSERT_FALSE(fetched.err) << fetched.err.Text();
    VHttpCacheFile& file = *fetched.value;

    const auto requests = origin->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.path);
    EXPECT_EQ(requests[0].Header("User-Agent"), "vesk proxy 2.12.3");
    EXPECT_EQ(requests[0].Header("Range"), c.range);
    EXPECT_EQ(requests[0].Header("Accept-Encoding"), c.acceptEncoding);

    EXPECT_EQ(VCacheFileIOCtrlString(file, VCF_OP_HTTP_CODE).value, std::to_string(c.code));
    EXPECT_EQ(VCacheFileIOCtrlInt64(file, VCF_OP_TOTAL_LENGTH).value, c.total);
    EXPECT_EQ(file.Len().value, c.len);
    EXPECT_EQ(file.BodyStart(), c.bodyStart);
    std::string body;
    // A body read to its end finishes with ErrEOF, so this is the success case and another error
    // would mean a broken read.
    EXPECT_EQ(readAll(file, body), platform::ErrEOF());
    // The expected bytes are generated from the offset that BodyStart must report, which ties the
    // body to its position in the resource.
    EXPECT_EQ(body, Origin::GenBytes(c.bodyStart, c.len));
    EXPECT_FALSE(file.Close());
  }
  EXPECT_TRUE(logged("CreateHttpCacheFile urls:" + origin->Url() + "/gen/5000/v/a.mp4\n"));
  EXPECT_TRUE(logged("<---:code:206, 206 Partial Content\n"));
  EXPECT_TRUE(logged("VHttpCacheFile Close:" + origin->Url() + "/gen/5000/v/a.mp4\n"));
}

// An HTTP error status does not fail the fetch: the caller still gets a file that answers 404 with
// a total length of 0. The failure is passed on by a single resdown report that carries the status
// line as its reason.
TEST_F(HttpCacheFile, OtherStatusIsReportedAndReturned) {
  auto fetched = fetch("/__fault/status/404/v/a.mp4", -1, -1);
  ASSERT_FALSE(fetched.err);
  EXPECT_EQ(VCacheFileIOCtrlString(*fetched.value, VCF_OP_HTTP_CODE).value, "404");
  EXPECT_EQ(VCacheFileIOCtrlInt64(*fetched.value, VCF_OP_TOTAL_LENGTH).value, 0);
  const auto reports = takeReports("resdown");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["url"], origin->Url() + "/__fault/status/404/v/a.mp4");
  EXPECT_EQ(reports[0]["statusCode"], 404);
  EXPECT_EQ(reports[0]["reason"], "404 Not Found");
  EXPECT_FALSE(fetched.value->Close());
}

// Without an HTTP answer there is no status to report, so the report carries 699 and the text of
// the fetch error, and the caller gets a null file with that error.
TEST_F(HttpCacheFile, TransportFailureReports699) {
  // A free port has no listener, so the connection itself fails.
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/v/a.mp4";
  auto fetched = CreateHttpCacheFile(env, url, {"/v/a.mp4", "", ByteRange()}, reqLog());
  EXPECT_EQ(fetched.value, nullptr);
  ASSERT_TRUE(fetched.err);
  const auto reports = takeReports("resdown");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["url"], url);
  EXPECT_EQ(reports[0]["statusCode"], 699);
  EXPECT_EQ(reports[0]["reason"], fetched.err.Text());
}

// With no length from the origin, Len gives -1 together with NOT_SUPPORT, while the total length
// query gives a bare -1. The body must still read to its end, so reading cannot depend on a known
// length.
TEST_F(HttpCacheFile, BodyWithoutLength) {
  auto fetched = fetch("/__fault/nolength/5000/v/a.mp4", -1, -1);
  ASSERT_FALSE(fetched.err);
  VHttpCacheFile& file = *fetched.value;
  const auto len = file.Len();
  EXPECT_EQ(len.value, -1);
  EXPECT_EQ(len.err, verrors::NOT_SUPPORT);
  EXPECT_EQ(VCacheFileIOCtrlInt64(file, VCF_OP_TOTAL_LENGTH).value, -1);
  std::string body;
  EXPECT_EQ(readAll(file, body), platform::ErrEOF());
  EXPECT_EQ(body, Origin::GenBytes(0, 5000));
  EXPECT_FALSE(file.Close());
}

TEST_F(HttpCacheFile, AnswersAfterCloseAndUnknownQueries) {
  auto fetched = fetch("/gen/10/v/a.mp4", -1, -1);
  ASSERT_FALSE(fetched.err);
  VHttpCacheFile& file = *fetched.value;
  const auto hit = VCacheFileIOCtrlString(file, VCF_OP_HIT_MODE);
  EXPECT_EQ(hit.value, "");
  EXPECT_EQ(hit.err, verrors::NOT_READY);
  // Seek and Write are refused while the file is still open, so NOT_SUPPORT here has nothing to do
  // with its being closed.
  EXPECT_EQ(file.Seek(0, 0).err, verrors::NOT_SUPPORT);
  EXPECT_EQ(file.Write("x", 1).err, verrors::NOT_SUPPORT);
  EXPECT_FALSE(file.Close());
  char buf[8];
  EXPECT_EQ(file.Read(buf, sizeof buf).err, verrors::NOT_READY);
  EXPECT_EQ(file.Len().err, verrors::NOT_READY);
  // The status code outlives Close, unlike Read and Len, which turn to NOT_READY.
  EXPECT_EQ(VCacheFileIOCtrlString(file, VCF_OP_HTTP_CODE).value, "200");
}

}  // namespace
}  // namespace vesk
