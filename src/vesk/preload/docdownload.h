// Document jobs: an "info.json" description, then each page as a part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "vesk/preload/request.h"

namespace vesk::preload {

struct Page {
  std::string Name;  // file name relative to the directory of the info.json URL
  int64_t Index = 0;
};

struct DocInfo {
  std::string Type;
  std::string Title;
  std::string Author;
  std::string Desc;
  std::string Revision;
  std::string CreationDate;
  std::string ModificationDate;
  std::vector<Page> Pages;
};

// Keys match fields without regard to case, unknown keys are ignored, null
// and absent keys leave empty values; a value of the wrong type fails.
platform::Result<DocInfo> decodeDocInfo(std::string_view text);

// The page URL, followed by the info URL's "imageProcess" value, ",file_" and
// the page name when that value is not empty; otherwise the page URL as given.
std::string handleImageProcess(const std::string& infoUrl, const std::string& pageUrl, const std::string& pageName);

// The part URLs of a document job: each page under the directory of
// `jobUrl`, through handleImageProcess, with the job URL's query carried over.
std::vector<std::string> documentPartUrls(const std::string& jobUrl, const DocInfo& info);

void documentDownload(const DownloadRequestPtr& job);

}  // namespace vesk::preload
