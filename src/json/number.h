// Decimal-to-double conversion for the reader: a 64-bit significand and a decimal exponent,
// combined in a fixed sequence of IEEE operations. It is deliberately not correctly rounded:
// peers that compute the same steps get the same bits. Pure function; any thread.
#pragma once

#include <cstdint>

namespace vesk_service::json {

// s × 10^exponent as a non-negative double; false when the result would be infinite.
bool float_from_parts(std::uint64_t significand, std::int32_t exponent, double& out);

}  // namespace vesk_service::json
