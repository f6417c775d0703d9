/*
 * Makes one random mark per process, four zero-padded groups of eight hex digits, and puts that
 * same text into each client's options.
 */
#include "vesk/core/vselfmark.h"

#include <fmt/format.h>

#include <random>

#include "ybase/yutil/yutil.h"

namespace vesk {

void VMarkOwnRequests(platform::ClientOptions& options) {
  static const std::string mark = [] {
    std::random_device random;
    std::string text;
    for (int i = 0; i < 4; ++i) text += fmt::format("{:08x}", random());
    return text;
  }();
  options.headers.Set(ybase::yutil::kSelfMarkHeader, mark);
}

}  // namespace vesk
