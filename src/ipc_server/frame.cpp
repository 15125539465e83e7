/*
 * Frame I/O that waits, bounded by one deadline per connection. Each transfer polls until the
 * descriptor is ready, then reads or writes as much as it can, looping until the span is done. A
 * frame is a four-byte big-endian length followed by that many body bytes. read_frame checks the
 * length before allocating the body; write_frame sends the header, then the body.
 */
#include "ipc_server/frame.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace vesk_service::ipc_server {
namespace {

// Waits until the descriptor is ready for `events` or the deadline passes. EINTR resumes the
// wait with the time that is left.
Result<void> wait_ready(const Connection& connection, short events) {
  // With no deadline there is no poll, and each read or write waits as the descriptor's own mode
  // decides.
  if (connection.deadline == Clock::time_point::max()) return {};
  while (true) {
    // Rounding up means 0.3 ms left becomes 1 ms, so the poll still waits instead of returning at
    // once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - Clock::now());
    // An expired deadline is reported as EAGAIN's system text, the same as a poll that times out.
    if (left.count() <= 0) return fail(platform::error_text(EAGAIN));
    pollfd entry{connection.fd, events, 0};
    // Capping at 2^30 ms keeps a distant deadline from overflowing the int timeout.
    int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready > 0) return {};
    if (ready == 0) return fail(platform::error_text(EAGAIN));
    // After EINTR the loop recomputes the time left, so the deadline stays fixed.
    if (errno != EINTR) return fail(platform::last_error_text());
  }
}

}  // namespace

Result<void> read_exact(const Connection& connection, std::span<char> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    Result<void> ready = wait_ready(connection, POLLIN);
    if (!ready.ok()) return ready;
    ssize_t count = ::read(connection.fd, buffer.data() + filled, buffer.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(platform::last_error_text());
    }
    // End of file before the buffer is full fails with this text.
    if (count == 0) return fail("failed to fill whole buffer");
    filled += static_cast<size_t>(count);
  }
  return {};
}

Result<void> write_all(const Connection& connection, std::span<const char> bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    Result<void> ready = wait_ready(connection, POLLOUT);
    if (!ready.ok()) return ready;
    ssize_t count = ::write(connection.fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(platform::last_error_text());
    }
    if (count == 0) return fail("failed to write whole buffer");
    written += static_cast<size_t>(count);
  }
  return {};
}

Result<std::uint32_t> read_frame_length(const Connection& connection) {
  char header[4];
  Result<void> got_header = read_exact(connection, header);
  if (!got_header.ok()) return fail(got_header.error());
  // Big-endian: the bytes 00 00 01 02 give 258.
  std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                         (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                         (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                         std::uint32_t{static_cast<unsigned char>(header[3])};
  // Checked before read_frame_body allocates, so an oversized length never reserves memory.
  if (length > MAX_FRAME_LEN) return fail("frame too large");
  return length;
}

Result<std::string> read_frame_body(const Connection& connection, std::uint32_t length) {
  std::string body(length, '\0');
  Result<void> got_body = read_exact(connection, body);
  if (!got_body.ok()) return fail(got_body.error());
  return body;
}

Result<std::string> read_frame(const Connection& connection) {
  Result<std::uint32_t> length = read_frame_length(connection);
  if (!length.ok()) return fail(length.error());
  return read_frame_body(connection, length.value());
}

Result<void> write_frame(const Connection& connection, std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  // Highest byte first, matching how read_frame_length decodes it.
  const char header[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length)};
  Result<void> wrote_header = write_all(connection, header);
  if (!wrote_header.ok()) return wrote_header;
  return write_all(connection, body);
}

}  // namespace vesk_service::ipc_server
