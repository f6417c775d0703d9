#include "platform/url.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace platform {

Result<std::string> PathUnescape(std::string_view escaped) {
  auto checked = boost::urls::make_pct_string_view(escaped);
  if (!checked) return {std::string(), Error::New("invalid URL escape in \"" + std::string(escaped) + "\"")};
  boost::urls::decode_view decoded = **checked;
  return {std::string(decoded.begin(), decoded.end()), {}};
}

std::string PathEscape(std::string_view path) {
  static constexpr auto kPathChars = boost::urls::pchars + '/';
  return boost::urls::encode(path, kPathChars);
}

}  // namespace platform
