// Fixed error values of the base library.
#pragma once

#include "platform/error.h"

namespace ybase::yerror {

inline const platform::Error INVALID_HTTP_RANGE = platform::Error::New("Y_INVALID_HTTP_RANGE");
inline const platform::Error UNKNOWN_ERROR = platform::Error::New("Y_UNKNOWN_ERROR");
inline const platform::Error INVALID_ARGS = platform::Error::New("Y_INVALID_ARGS");

}  // namespace ybase::yerror
