#include "vesk/store/vcachefilewithwriter.h"

#include <algorithm>

#include "platform/strconv.h"
#include "vesk/store/vcachefilewriter.h"
#include "vesk/store/vdisklrumgr.h"
#include "vesk/verrors/verrors.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

namespace {

void countFailedStatus(VStoreReports& reports, const std::string& code) {
  if (code == "404") {
    reports.CountNotFound();
    return;
  }
  auto number = platform::ParseInt(code);
  if (!number.err && number.value >= 500 && number.value <= 599) reports.CountServerError();
}

// The resource offset the request starts at, once the total is known; for a
// suffix of unknown total, where the target host put it.
int64_t requestedStart(const ybase::yutil::ByteRange& range, int64_t total, int64_t bodyStart) {
  return total < 0 && range.IsSuffix() ? bodyStart : range.FirstByte(total);
}

}  // namespace

VCacheFileWithWriter::VCacheFileWithWriter(std::string fullFilename, std::unique_ptr<VCacheFile> fileReader,
                                           std::unique_ptr<VCacheFile> fileWriter, int64_t contentLength,
                                           int64_t skipBytes, ybase::ylog::YLogAgent log)
    : fullFilename(std::move(fullFilename)),
      fileReader(std::move(fileReader)),
      fileWriter(std::move(fileWriter)),
      contentLength(contentLength),
      skipBytes(skipBytes),
      skipLeft(skipBytes),
      log(std::move(log)) {}

platform::Result<VUpstreamFetch> FetchUpstream(const VStoreEnv& env, const VCacheFileOptions& options, bool withCopy,
                                               const ybase::ylog::YLogAgent& log) {
  log.Print("CreateCacheFileWithWriter urls:%s\n", options.urls);
  auto fetched = CreateHttpCacheFile(env, env.targetHost + options.urls, options, log, withCopy);
  if (fetched.err) return {{}, fetched.err};
  std::unique_ptr<VHttpCacheFile> reader = std::move(fetched.value);

  const std::string code = VCacheFileIOCtrlString(*reader, VCF_OP_HTTP_CODE).value;
  if (code != "200" && code != "206") {
    countFailedStatus(*env.reports, code);
    (void)reader->Close();  // ends the exchange; it has no error to give
    log.ErrorPrint(":%s, code:%s\n", options.urls, code);
    return {{}, verrors::NOT_SUPPORT};
  }
  const int64_t total = VCacheFileIOCtrlInt64(*reader, VCF_OP_TOTAL_LENGTH).value;
  const int64_t bodyLen = reader->Len().value;
  const int64_t bodyStart = reader->BodyStart();
  const int64_t start = requestedStart(options.range, total, bodyStart);

  // The owner announces its bytes from the requested start, so the body must
  // hold that byte (a target host may ignore the Range and send the whole
  // resource: the bytes before the start are skipped) and must not run past
  // the resource's end.
  const int64_t skip = start - bodyStart;
  const bool holdsStart = bodyStart >= 0 && (skip == 0 || (skip > 0 && skip < bodyLen));
  const bool withinResource = total < 0 || bodyLen < 0 || bodyStart + bodyLen <= total;
  if (!holdsStart || !withinResource) {
    (void)reader->Close();  // as above
    log.ErrorPrint("body not at range:%s, body %d+%d/%d, start:%d\n", options.urls, bodyStart, bodyLen, total, start);
    return {{}, verrors::NOT_SUPPORT};
  }

  std::unique_ptr<VCacheFileWriter> writer;
  // The copy must fit without taking the volume below the cleaner's floor.
  const int64_t copyLen = total >= 0 ? total - bodyStart : 0;
  if (!withCopy) {
    // Another fetch writes the copy of this resource.
  } else if (env.FreeBytes() <= VDiskLRUMgr::kMinFreeBytes + copyLen) {
    log.ErrorPrint("disk not have enough space\n");
  } else if (total >= 0 && bodyLen != total - bodyStart) {
    // Only a body that runs to the resource's end can complete a cache file.
    log.Print("not cached, body %d+%d/%d\n", bodyStart, bodyLen, total);
  } else {
    // The writer takes the body as it comes, from its first byte.
    const std::string fullName = env.cacheRoot + VUrl2Pathfile(env.keyPrefix, options.urls);
    auto created = CreateVCacheFileWriter(env, fullName, ybase::yutil::ByteRange::FromPair(bodyStart, -1), total, log);
    if (created.err) {
      log.ErrorPrint("CreateVCacheFileWriter, e:%s\n", created.err);
    } else {
      writer = std::move(created.value);
    }
  }
  return {VUpstreamFetch{std::move(reader), std::move(writer), total, bodyStart, skip}, {}};
}

std::unique_ptr<VCacheFileWithWriter> CreateCacheFileWithWriter(const std::string& urls, VUpstreamFetch fetch,
                                                                const ybase::ylog::YLogAgent& log) {
  return std::make_unique<VCacheFileWithWriter>(urls, std::move(fetch.reader), std::move(fetch.writer), fetch.total,
                                                fetch.skip, log);
}

platform::Error VCacheFileWithWriter::Close() {
  log.Print("VCacheFileWithWriter Close:%s\n", fullFilename);
  // The writer publishes or deletes its file and logs what went wrong; the
  // reader ends its exchange, which has no error to give.
  if (fileWriter) {
    (void)fileWriter->Close();
    fileWriter.reset();
  }
  if (fileReader) {
    (void)fileReader->Close();
    fileReader.reset();
  }
  return {};
}

VCacheFileIOCtrlResult VCacheFileWithWriter::IOCtrl(const std::string& op, const VCacheFileValue& arg) {
  if (op == VCF_OP_HIT_MODE) return {std::string("caching"), {}};
  if (op == VCF_OP_TOTAL_LENGTH) {
    if (!fileReader) return {std::monostate(), verrors::NOT_SUPPORT};
    return fileReader->IOCtrl(op, arg);
  }
  return {std::monostate(), verrors::NOT_SUPPORT};
}

platform::Result<int64_t> VCacheFileWithWriter::Len() {
  if (!fileReader) return {-1, verrors::NOT_SUPPORT};
  auto len = fileReader->Len();
  if (len.err) return len;
  return {len.value - skipBytes, {}};
}

platform::Result<int64_t> VCacheFileWithWriter::Read(char* buf, int64_t len) {
  if (!fileReader) return {-1, verrors::UNKOWN};
  if (len <= 0) return {0, {}};
  // The caller's buffer carries the skipped bytes to the writer first.
  while (skipLeft > 0) {
    auto r = fileReader->Read(buf, std::min(len, skipLeft));
    if (r.value > 0) {
      writeCopy(buf, r.value);
      skipLeft -= r.value;
    }
    if (r.err) return {0, r.err};
  }
  auto r = fileReader->Read(buf, len);
  if (r.value > 0) writeCopy(buf, r.value);
  return r;
}

void VCacheFileWithWriter::writeCopy(const char* buf, int64_t len) {
  if (!fileWriter) return;
  auto written = fileWriter->Write(buf, len);
  if (!written.err) return;
  // A full or failing disk: writing on would only fill it again.
  log.ErrorPrint("write cache file error:%s\n", written.err);
  (void)fileWriter->Close();  // deletes the file after the failed write
  fileWriter.reset();
}

void VCacheFileWithWriter::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  if (fileReader) fileReader->SetReadDeadline(deadline);
}

platform::Result<int64_t> VCacheFileWithWriter::Seek(int64_t, int) { return {-1, verrors::NOT_SUPPORT}; }

platform::Result<int64_t> VCacheFileWithWriter::Write(const char*, int64_t) { return {-1, verrors::NOT_SUPPORT}; }

}  // namespace vesk
