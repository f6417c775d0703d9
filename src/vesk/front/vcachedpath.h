// The cached path: a cacheable GET answered from the store. The answer is
// planned as a value from the store's lookup, then sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/headers.h"
#include "platform/http_server.h"
#include "vesk/store/vcachemgr.h"
#include "ybase/ylog/ylogagent.h"
#include "ybase/yutil/byterange.h"

namespace vesk {

struct VCachedPlan {
  enum class Action {
    kSend,         // status 200 or 206 and the body's bytes
    kRefuse,       // status 416, no body
    kPassThrough,  // the body cannot say its length: the target host answers instead
  };
  Action action = Action::kPassThrough;
  int status = 0;
  platform::Headers headers;  // set on the answer besides the entry's own
  int64_t bodyBytes = 0;
};

// The answer to a request for `range` of the resource at `path`, from a
// lookup that gave a body.
VCachedPlan PlanCachedAnswer(const VGetCacheFileResult& got, const ybase::yutil::ByteRange& range,
                             const std::string& path);

// Where the cached path turns when the store cannot answer, and what follows
// a sent answer.
struct VCachedPathRoutes {
  VStore& store;
  std::function<void()> passThrough;                         // forwards the request
  std::function<void(const platform::Error&)> upstreamDown;  // the target host did not answer
  // Runs once the answer is sent, with the first `keepBody` bytes of its
  // body when the body starts at the resource's first byte.
  std::function<void(std::string_view body)> afterSend;
  size_t keepBody = 0;
};

// Answers a cacheable GET that arrived at `startNanos` (Unix time).
void ServeCached(platform::ResponseWriter& w, const platform::Request& r, const ybase::ylog::YLogAgent& reqLog,
                 int64_t startNanos, const VCachedPathRoutes& routes);

}  // namespace vesk
