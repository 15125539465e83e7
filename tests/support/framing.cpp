/*
 * Builds a 4-byte big-endian length by shifting; for example, 300 gives the bytes 0, 0, 1, 44.
 */
#include "support/framing.h"

namespace vesk_service::testing {

std::string frame_header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

std::string frame(std::string_view body) {
  return frame_header(static_cast<std::uint32_t>(body.size())).append(body);
}

}  // namespace vesk_service::testing
