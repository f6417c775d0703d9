// Scaling of the service's time limits.
#pragma once

#include <chrono>

namespace vesk {

// `nominal` scaled by the environment setting VESK_TIME_LIMIT_SCALE (a
// positive decimal factor, 1 when unset or invalid), so that tests can drive
// stalls and time-outs of the real program without waiting their full
// length. Never less than 1 ms.
std::chrono::milliseconds VTimeLimit(std::chrono::milliseconds nominal);

}  // namespace vesk
