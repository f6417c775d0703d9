/*
 * Fetches a job's JSON description, decodes it into a DocInfo and hands one URL per page to
 * downloadParts. The decode helpers share one contract: false means a value of the wrong type, and
 * null succeeds without touching the output. One false fails the whole description, so no part is
 * started from a half-read one.
 */
#include "vesk/preload/docdownload.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

#include "platform/http_client.h"
#include "vesk/preload/downloader.h"
#include "vesk/preload/filedownload.h"
#include "vesk/preload/logger.h"

namespace vesk::preload {

namespace {

using json = nlohmann::ordered_json;

// The four-iterator form compares lengths too, so "page" does not match "pages". The casts keep
// bytes beyond ASCII from reaching tolower as negative values, which is undefined.
bool keyIs(const std::string& key, std::string_view field) {
  return std::equal(key.begin(), key.end(), field.begin(), field.end(),
                    [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); });
}

bool decodeText(const json& value, std::string& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// The parser stores non-negative numbers as unsigned, so -3 takes the first branch and 3 the
// second. 9223372036854775808 is one too large for int64_t and fails, as does 1.0, which is a
// float.
bool decodeInt(const json& value, int64_t& out) {
  if (value.is_null()) return true;
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<int64_t>();
    return true;
  }
  if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = int64_t(value.get<uint64_t>());
    return true;
  }
  return false;
}

bool decodePage(const json& value, Page& page) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (const auto& [key, field] : value.items()) {
    if (keyIs(key, "name") && !decodeText(field, page.Name)) return false;
    if (keyIs(key, "index") && !decodeInt(field, page.Index)) return false;
  }
  return true;
}

bool decodePages(const json& value, std::vector<Page>& pages) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  // Replaces whatever an earlier key such as "Pages" filled in. A null element keeps its default
  // Page, so the positions still match the array.
  pages.assign(value.size(), Page{});
  for (size_t i = 0; i < value.size(); ++i) {
    if (!decodePage(value[i], pages[i])) return false;
  }
  return true;
}

bool decodeFields(const json& doc, DocInfo& info) {
  const std::pair<std::string_view, std::string DocInfo::*> texts[] = {
      {"type", &DocInfo::Type},
      {"title", &DocInfo::Title},
      {"author", &DocInfo::Author},
      {"desc", &DocInfo::Desc},
      {"revision", &DocInfo::Revision},
      {"creationDate", &DocInfo::CreationDate},
      {"modificationDate", &DocInfo::ModificationDate},
  };
  for (const auto& [key, value] : doc.items()) {
    if (keyIs(key, "pages")) {
      if (!decodePages(value, info.Pages)) return false;
      continue;
    }
    for (const auto& [name, field] : texts) {
      // Keys that differ only in case both match, and the later non-null one wins; the ordered
      // JSON type keeps them in document order.
      if (keyIs(key, name) && !decodeText(value, info.*field)) return false;
    }
  }
  return true;
}

}  // namespace

platform::Result<DocInfo> decodeDocInfo(std::string_view text) {
  static const platform::Error kInvalid = platform::Error::New("invalid document description");
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  DocInfo info;
  // With exceptions off, a syntax error comes back as a discarded value instead of being thrown.
  if (doc.is_discarded()) return {{}, kInvalid};
  if (doc.is_null()) return {std::move(info), {}};
  if (!doc.is_object() || !decodeFields(doc, info)) return {{}, kInvalid};
  return {std::move(info), {}};
}

std::string handleImageProcess(const std::string& infoUrl, const std::string& pageUrl, const std::string& pageName) {
  const auto parsed = boost::urls::parse_uri_reference(infoUrl);
  if (!parsed) return pageUrl;
  std::string imageProcess;
  // The first parameter of that name decides, even when it is empty. Its value arrives
  // percent-decoded, so it can bring its own "?": "%3Fp%3D1" turns ".../1.png" into
  // ".../1.png?p=1,file_1.png".
  for (const auto& param : parsed->params(boost::urls::encoding_opts(/*space_as_plus=*/true))) {
    if (param.key == "imageProcess") {
      imageProcess = param.value;
      break;
    }
  }
  if (imageProcess.empty()) return pageUrl;
  return pageUrl + imageProcess + ",file_" + pageName;
}

std::vector<std::string> documentPartUrls(const std::string& jobUrl, const DocInfo& info) {
  const std::string base = urlDirectory(jobUrl);
  const std::string query = carriedQuery(jobUrl);
  std::vector<std::string> urls;
  // URLs follow the order of the array; Page::Index plays no part.
  for (const auto& page : info.Pages) {
    urls.push_back(appendCarriedQuery(handleImageProcess(jobUrl, base + "/" + page.Name, page.Name), query));
  }
  return urls;
}

void documentDownload(const DownloadRequestPtr& job) {
  logger().Print("文档开始下载: %s\n", urlBaseName(job->url));

  const auto text = fetchJobText(job);
  if (text.err) return;
  const auto info = decodeDocInfo(text.value);
  if (info.err) {
    // runJob marks a job finished unless its status says cancelled or errored, so the failure has
    // to be recorded here.
    job->SetStatus(STATUS_ERRORED);
    return;
  }
  downloadParts(job, documentPartUrls(job->url, info.value));
}

}  // namespace vesk::preload
