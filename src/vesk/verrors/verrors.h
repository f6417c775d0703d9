// Fixed error values of the service, compared by identity.
#pragma once

#include "platform/error.h"

namespace vesk::verrors {

inline const platform::Error UNKOWN = platform::Error::New("V_UNKOWN");
inline const platform::Error NOT_SUPPORT = platform::Error::New("V_NOT_SUPPORT");
inline const platform::Error NOT_READY = platform::Error::New("V_NOT_READY");
inline const platform::Error CHUNKED = platform::Error::New("V_CHUNKED");
inline const platform::Error VCFILE_INFO = platform::Error::New("VCFILE_INFO");

}  // namespace vesk::verrors
