// Length-prefixed frames on a connection: a 4-byte big-endian body length, then the body.
// Stateless; a connection is used by one thread at a time (the request loop's).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "result.h"

namespace vesk_service::protocol {

inline constexpr std::uint32_t MAX_FRAME_LEN = 10485760;

using Clock = std::chrono::steady_clock;

// A borrowed stream descriptor and the moment by which the current exchange must be done (see
// platform::read_exact() and write_all()).
struct Connection {
  int fd = -1;
  Clock::time_point deadline = Clock::time_point::max();
};

// The body length that a frame's first four bytes announce, refused above MAX_FRAME_LEN ("frame
// too large"), so that nothing is allocated or read for it.
Result<std::uint32_t> decode_frame_length(std::span<const char, 4> header);

// The four bytes that announce a body of `length` bytes.
std::array<char, 4> frame_header(std::uint32_t length);

// The body length a frame announces (decode_frame_length()), read before any body byte.
Result<std::uint32_t> read_frame_length(const Connection& connection);

// A body of `length` bytes, allocated whole before the first byte is read.
Result<std::string> read_frame_body(const Connection& connection, std::uint32_t length);

// One frame's body: read_frame_length(), then read_frame_body().
Result<std::string> read_frame(const Connection& connection);

Result<void> write_frame(const Connection& connection, std::string_view body);

}  // namespace vesk_service::protocol
