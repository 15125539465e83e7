/*
 * Reads and writes length-prefixed frames on a borrowed descriptor. A frame is a 4-byte big-endian
 * length, checked against MAX_FRAME_LEN, then that many body bytes. Every read and write is
 * bounded by the connection's deadline through platform::read_exact() and write_all(). Reading is
 * split into length then body, so the length is refused before anything is allocated for it.
 * Writing sends small frames in one write and larger ones as header, then body.
 */
#include "protocol/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_descriptor.h"

namespace vesk_service::protocol {
namespace {

// Frames with bodies up to this size are copied behind their length and written at once.
constexpr std::size_t SINGLE_WRITE_LIMIT = 4096;

}  // namespace

[[gnu::hot]] Result<std::uint32_t> decode_frame_length(std::span<const char, 4> header) {
  // Each byte is widened through unsigned char, so 0xFF is not sign-extended. For example, {0x00,
  // 0x00, 0x01, 0x00} gives 256.
  const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                               (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                               std::uint32_t{static_cast<unsigned char>(header[3])};
  // 10485760 bytes is 10 MiB; a length of exactly that is accepted.
  if (length > MAX_FRAME_LEN) return fail("frame too large");
  return length;
}

[[gnu::hot]] std::array<char, 4> frame_header(std::uint32_t length) {
  // Each cast keeps the low 8 bits of its shift, so 256 becomes {0, 0, 1, 0}.
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

Result<std::uint32_t> read_frame_length(const Connection& connection) {
  char header[4];
  Result<void> got_header = platform::read_exact(connection.fd, header, connection.deadline);
  if (!got_header.ok()) return fail(got_header.error());
  return decode_frame_length(header);
}

Result<std::string> read_frame_body(const Connection& connection, std::uint32_t length) {
  // Sized to the announced length up front; read_exact() fills exactly that many bytes or fails.
  std::string body(length, '\0');
  Result<void> got_body = platform::read_exact(connection.fd, body, connection.deadline);
  if (!got_body.ok()) return fail(got_body.error());
  return body;
}

Result<std::string> read_frame(const Connection& connection) {
  Result<std::uint32_t> length = read_frame_length(connection);
  if (!length.ok()) return fail(length.error());
  return read_frame_body(connection, length.value());
}

Result<void> write_frame(const Connection& connection, std::string_view body) {
  const std::array<char, 4> header = frame_header(static_cast<std::uint32_t>(body.size()));
  if (body.size() <= SINGLE_WRITE_LIMIT) {
    // A frame goes out with its length in one write: written apart, the length alone would
    // wake the reader, which then waits again for the body.
    char frame[sizeof header + SINGLE_WRITE_LIMIT];
    std::memcpy(frame, header.data(), sizeof header);
    std::memcpy(frame + sizeof header, body.data(), body.size());
    return platform::write_all(connection.fd,
                               std::span<const char>(frame, sizeof header + body.size()),
                               connection.deadline);
  }
  // A larger body is not copied. The header goes out first, and the body follows only if the
  // header was written.
  Result<void> wrote_header = platform::write_all(connection.fd, header, connection.deadline);
  if (!wrote_header.ok()) return wrote_header;
  return platform::write_all(connection.fd, body, connection.deadline);
}

}  // namespace vesk_service::protocol
