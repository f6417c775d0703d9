// Number parsing with the error texts of a strict decimal parser.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Parses an optional sign followed by decimal digits that fit a signed
// integer of `bits` bits. Out of range: the nearest limit and a range error;
// anything else: 0 and a syntax error.
Result<int64_t> ParseInt(std::string_view text, int bits = 64);

}  // namespace platform
