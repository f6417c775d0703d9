// Document jobs: the "info.json" description and the part URLs built from
// it. Input: the job URL, line feed, the description.
#include <nlohmann/json.hpp>

#include <cstdint>

#include "fuzz_support.h"
#include "vesk/preload/docdownload.h"
#include "vesk/preload/filedownload.h"

using vesk::preload::DocInfo;

namespace {

std::string encode(const DocInfo& info) {
  nlohmann::ordered_json doc = {{"type", info.Type},
                                {"title", info.Title},
                                {"author", info.Author},
                                {"desc", info.Desc},
                                {"revision", info.Revision},
                                {"creationDate", info.CreationDate},
                                {"modificationDate", info.ModificationDate}};
  doc["pages"] = nlohmann::ordered_json::array();
  for (const auto& page : info.Pages) doc["pages"].push_back({{"name", page.Name}, {"index", page.Index}});
  return doc.dump();
}

bool same(const DocInfo& a, const DocInfo& b) {
  if (a.Type != b.Type || a.Title != b.Title || a.Author != b.Author || a.Desc != b.Desc ||
      a.Revision != b.Revision || a.CreationDate != b.CreationDate || a.ModificationDate != b.ModificationDate ||
      a.Pages.size() != b.Pages.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Pages.size(); ++i) {
    if (a.Pages[i].Name != b.Pages[i].Name || a.Pages[i].Index != b.Pages[i].Index) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = fuzz::Fields(data, size, 2);
  const std::string& jobUrl = fields[0];
  const auto info = vesk::preload::decodeDocInfo(fields[1]);
  if (info.err) return 0;
  // The record written back with its own keys decodes to the same record.
  const auto again = vesk::preload::decodeDocInfo(encode(info.value));
  FUZZ_CHECK(!again.err && same(again.value, info.value));

  // One part per page, each under the description's directory.
  const auto urls = vesk::preload::documentPartUrls(jobUrl, info.value);
  FUZZ_CHECK(urls.size() == info.value.Pages.size());
  const std::string prefix = vesk::preload::urlDirectory(jobUrl) + "/";
  for (size_t i = 0; i < urls.size(); ++i) FUZZ_CHECK(urls[i].starts_with(prefix + info.value.Pages[i].Name));
  return 0;
}
