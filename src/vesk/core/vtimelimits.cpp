/*
 * Multiplies time limits by a factor read from the environment once, on first use.
 */
#include "vesk/core/vtimelimits.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vesk {
namespace {

double readScale() {
  const char* text = std::getenv("VESK_TIME_LIMIT_SCALE");
  if (!text || !*text) return 1.0;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  // The whole text must be a number: "0.5x" stops at "x" and counts as 1.
  if (*end != '\0' || !std::isfinite(scale) || scale <= 0) return 1.0;
  return scale;
}

}  // namespace

std::chrono::milliseconds VTimeLimit(std::chrono::milliseconds nominal) {
  static const double scale = readScale();
  const double scaled = static_cast<double>(nominal.count()) * scale;
  // 30 ms at 0.01 rounds to 0 and is raised to 1.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(scaled)));
}

}  // namespace vesk
