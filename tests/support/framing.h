// Frames as the client side writes them: a 4-byte big-endian body length, then the body.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk_service::testing {

// The 4-byte length field alone.
std::string frame_header(std::uint32_t length);

// A length-prefixed frame holding `body`.
std::string frame(std::string_view body);

}  // namespace vesk_service::testing
