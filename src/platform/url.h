// Percent-encoding of URL paths.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Decodes "%XX" escapes ("+" stays as it is); a malformed escape is an error.
Result<std::string> PathUnescape(std::string_view escaped);

// Escapes what may not stand in a URL path as it is; "/" is kept.
std::string PathEscape(std::string_view path);

}  // namespace platform
