// The control API under "/veskapi/".
#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/netif.h"
#include "platform/url.h"
#include "vesk/preload/downloader.h"
#include "vesk/preload/request.h"
#include "vesk/vcacheconfig.h"
#include "vesk/vcachemgr.h"
#include "vesk/vcacheserver.h"
#include "vesk/vglobalstat.h"
#include "vesk/vlog.h"
#include "vesk/vproxy.h"
#include "vesk/vreportmgr.h"
#include "ybase/yutil/yutil.h"

namespace vesk {

using platform::Request;
using platform::ResponseWriter;

namespace {

// Most bytes of a preload list.
constexpr int64_t kMaxPreloadBody = 1 << 20;

// The status goes out first, so headers have to be set before calling this.
void writeText(ResponseWriter& w, int code, const std::string& body) {
  w.WriteHeader(code);
  if (!body.empty()) w.Write(body.data(), int64_t(body.size()));
}

// Sets the cross-origin headers; answers an OPTIONS request, allowing `methods`.
// The request's origin was allowed on the way in and is named back.
bool answeredPreflight(ResponseWriter& w, const Request& r, const char* methods) {
  // On true the answer is finished and the handler must return without writing. The origin header
  // differs per caller, and "Vary: Origin" keeps an HTTP cache from giving one origin's answer to
  // another.
  auto& h = w.Header();
  if (const std::string& origin = r.headers.Get("Origin"); !origin.empty()) h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Vary", "Origin");
  h.Set("Access-Control-Allow-Headers", "*");
  if (r.method != "OPTIONS") return false;
  h.Set("Access-Control-Allow-Methods", methods);
  w.WriteHeader(200);
  return true;
}

// The first value of `key` in the query. Pairs are decoded one by one, so a
// malformed pair elsewhere in the query does not hide the wanted one.
std::string firstQueryValue(const Request& r, const std::string& key) {
  // In "a=%zz&file=x.ts" the first pair fails to decode and is skipped, and "x.ts" is still found.
  // Without a further "&", `rest` becomes empty and the loop ends.
  std::string_view rest = r.raw_query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto decoded = platform::ParseQuery(pair);
    if (decoded.err) continue;
    if (auto it = decoded.value.find(key); it != decoded.value.end()) return it->second;
  }
  return "";
}

}  // namespace

void VCacheServer::CtrlAPIStatus(ResponseWriter& w, Request&) {
  w.WriteHeader(200);
  std::vector<std::string> members;
  // The body is put together from finished JSON texts. A config or disk query that fails just
  // leaves its member out, and since commas are added between members afterwards, the object stays
  // well formed.
  if (auto config = cacheCofig().GetJSON(); !config.err) members.push_back("\"config\":" + config.value);
  members.push_back("\"gstat\":" + VGStat().ToJSON());
  if (auto disk = ybase::yutil::GetDiskUsage(cacheCofig().GetCachePath()); !disk.err) {
    nlohmann::ordered_json j;
    j["all"] = disk.status.All;
    j["used"] = disk.status.Used;
    j["free"] = disk.status.Free;
    members.push_back("\"diskstatus\":" + j.dump());
  }
  std::string body = "{";
  for (size_t i = 0; i < members.size(); ++i) body += (i ? "," : "") + members[i];
  body += "}";
  w.Write(body.data(), int64_t(body.size()));
}

void VCacheServer::CtrlAPIReports(ResponseWriter& w, Request&) { writeText(w, 200, reportMgr().GetAllReport()); }

void VCacheServer::CtrlAPIHardWareId(ResponseWriter& w, Request&) {
  auto interfaces = platform::ListNetInterfaces();
  if (interfaces.err) {
    log.ErrorPrint("CtrlAPIHardWareId e:%s\n", interfaces.err);
    w.WriteHeader(500);
    return;
  }
  if (interfaces.value.empty()) {
    log.ErrorPrint("interfaces empty\n");
    w.WriteHeader(404);
    return;
  }
  // The id is the hash of this exact text, so the order of the interfaces, the lower-case hex form
  // and the missing separator between addresses must stay as they are, or a machine's id changes.
  // One interface 02:00:00:00:00:01 with screen 2 gives "02:00:00:00:00:01-2"; screen 0 adds
  // nothing, and neither does an interface without a hardware address.
  std::string macList;
  for (const auto& nif : interfaces.value) {
    std::string mac;
    for (size_t i = 0; i < nif.hardware_addr.size(); ++i) {
      mac += fmt::format("{}{:02x}", i ? ":" : "", nif.hardware_addr[i]);
    }
    log.Print("index:%d, name:%s, mac:%s\n", nif.index, nif.name, mac);
    macList += mac;
  }
  if (const int screen = cacheCofig().GetScreenNO(); screen != 0) macList += fmt::format("-{}", screen);
  const std::string id = ybase::yutil::Md5string(macList);
  w.WriteHeader(200);
  log.Print("hardwareid:%s\n", id);
  const std::string body = "hardwareid:" + id;
  w.Write(body.data(), int64_t(body.size()));
}

void VCacheServer::CtrlAPIQueryCache(ResponseWriter& w, Request& r) {
  if (answeredPreflight(w, r, "GET")) return;
  const std::string file = firstQueryValue(r, "file");
  log.Print("CtrlAPIQueryCache file:%s\n", file);
  // An empty or absent name is a miss without asking the cache. The word follows a fixed "hit:"
  // prefix, so the answers are "hit:hit", "hit:nohit" and "hit:unkown".
  const std::string word = file.empty() ? "nohit" : cacheMgr().CheckCacheFile(file);
  log.Print("hit:%s\n", word);
  writeText(w, 200, "hit:" + word);
}

void VCacheServer::CtrlAPIPreload(ResponseWriter& w, Request& r) {
  if (answeredPreflight(w, r, "POST")) return;
  // The limit of 1 << 20 is 1048576 bytes. A longer list is refused with 413 as a whole, not cut
  // off.
  auto body = platform::ReadAll(*r.body, kMaxPreloadBody);
  if (body.err == platform::ErrTooLong()) {
    log.ErrorPrint("preload body over %d bytes\n", kMaxPreloadBody);
    w.WriteHeader(413);
    return;
  }
  if (body.err) {
    writeText(w, 500, "fetch request body error");
    return;
  }
  // Writes the complete answer but cannot end the handler, so each use is followed by a return.
  const auto refuse = [&](const std::string& why) {
    log.ErrorPrint("parse body error: %s\n", why);
    writeText(w, 500, "parse request body error");
  };
  const auto parsed = parsePreloadList(body.value);
  if (parsed.err) {
    refuse(parsed.err.Text());
    return;
  }
  const std::vector<std::string>& urls = parsed.value;
  // Jobs fetch only addresses of this service.
  for (const auto& url : urls) {
    if (!preload::IsServiceUrl(url)) {
      refuse("not an address of this service: " + url);
      return;
    }
  }
  // Reached only after the whole list has been parsed and checked, so a refused list leaves the
  // running jobs untouched. An accepted list replaces the earlier one; an empty list or a JSON
  // null therefore cancels the jobs, starts none and still answers "success".
  preload::CancelAllRequest();
  for (const auto& url : urls) {
    auto job = preload::CreateDownloadRequest(url);
    // The status is set ahead of Submit, so it cannot overwrite one that the submitted job has
    // moved on to.
    job->SetStatus(preload::STATUS_CREATED);
    job->Submit();
  }
  writeText(w, 200, "success");
}

platform::Result<std::vector<std::string>> parsePreloadList(const std::string& body) {
  try {
    const auto parsed = nlohmann::json::parse(body);
    // JSON null counts as an empty list. Text that is not JSON and values of the wrong type, such
    // as ["a", 1], both throw a json::exception and come back as an error, so no exception reaches
    // the handler.
    if (parsed.is_null()) return {};
    return {parsed.get<std::vector<std::string>>(), {}};
  } catch (const nlohmann::json::exception& e) {
    return {{}, platform::Error::New(e.what())};
  }
}

void VCacheServer::LogFile(ResponseWriter& w, Request&) {
  auto base = LB();
  // Without a log base the name stays empty, and the 404 below covers that case together with a
  // base that has no file; past that test `base` is not null.
  const std::string name = base ? base->LogFileName() : "";
  if (name.empty()) {
    w.WriteHeader(404);
    return;
  }
  base->Flush();  // the download shows every line logged before it
  auto opened = platform::File::OpenRead(name);
  if (opened.err) {
    LA().ErrorPrint("down open log file e:%s\n", opened.err);
    w.WriteHeader(500);
    return;
  }
  w.Header().Set("Content-Type", "text/txt");
  w.WriteHeader(200);
  std::vector<char> buf(static_cast<size_t>(VCF_READ_BUFFER_LEN()));
  for (;;) {
    auto got = opened.value.Read(buf.data(), int64_t(buf.size()));
    // Bytes are written before the read error is looked at, so a last chunk that comes with EOF is
    // still sent. The status is already out, so a failed read or write simply ends the body.
    if (got.value > 0 && w.Write(buf.data(), got.value).err) break;
    if (got.err || got.value == 0) break;
  }
}

void VCacheServer::ResetLog(ResponseWriter& w, Request&) {
  // Without a log base there is nothing to reset, and the answer is 200 all the same.
  if (auto base = LB()) base->ResetLogFile();
  w.WriteHeader(200);
}

}  // namespace vesk
