#include "protocol/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace vesk_service::protocol {
namespace {

// Frames with bodies up to this size are copied behind their length and written at once.
constexpr std::size_t SINGLE_WRITE_LIMIT = 4096;

bool has_deadline(const Connection& connection) {
  return connection.deadline != Clock::time_point::max();
}

// Waits until the descriptor is ready for `events` or the deadline passes. EINTR resumes the
// wait with the time that is left.
Result<void> wait_ready(const Connection& connection, short events) {
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - Clock::now());
    if (left.count() <= 0) return fail(platform::error_text(EAGAIN));
    pollfd entry{connection.fd, events, 0};
    int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready > 0) return {};
    if (ready == 0) return fail(platform::error_text(EAGAIN));
    if (errno != EINTR) return fail(platform::last_error_text());
  }
}

// One read or write. With a deadline the call never blocks: it is tried at once (a client has
// usually sent its whole request before it is accepted, and a reply fits the socket buffer),
// and only when it would block does the wait for readiness begin. The deadline is checked
// before every try, so a transfer that is late fails the same way whether or not it would
// have blocked.
template <class Transfer, class Buffer>
ssize_t transfer_once(const Connection& connection, short events, Transfer transfer, Buffer data,
                      std::size_t size, Result<void>& waited) {
  if (!has_deadline(connection)) return transfer(data, size, 0);
  while (true) {
    if (Clock::now() >= connection.deadline) {
      waited = fail(platform::error_text(EAGAIN));
      return -1;
    }
    ssize_t count = transfer(data, size, MSG_DONTWAIT);
    if (count >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return count;
    waited = wait_ready(connection, events);
    if (!waited.ok()) return -1;
  }
}

}  // namespace

Result<void> read_exact(const Connection& connection, std::span<char> buffer) {
  const auto receive = [&connection](char* data, std::size_t size, int flags) {
    return flags == 0 ? ::read(connection.fd, data, size)
                      : ::recv(connection.fd, data, size, flags);
  };
  size_t filled = 0;
  while (filled < buffer.size()) {
    Result<void> waited;
    ssize_t count = transfer_once(connection, POLLIN, receive, buffer.data() + filled,
                                  buffer.size() - filled, waited);
    if (!waited.ok()) return waited;
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(platform::last_error_text());
    }
    if (count == 0) return fail("failed to fill whole buffer");
    filled += static_cast<size_t>(count);
  }
  return {};
}

Result<void> write_all(const Connection& connection, std::span<const char> bytes) {
  const auto send = [&connection](const char* data, std::size_t size, int flags) {
    return flags == 0 ? ::write(connection.fd, data, size)
                      : ::send(connection.fd, data, size, flags);
  };
  size_t written = 0;
  while (written < bytes.size()) {
    Result<void> waited;
    ssize_t count = transfer_once(connection, POLLOUT, send, bytes.data() + written,
                                  bytes.size() - written, waited);
    if (!waited.ok()) return waited;
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(platform::last_error_text());
    }
    if (count == 0) return fail("failed to write whole buffer");
    written += static_cast<size_t>(count);
  }
  return {};
}

Result<std::uint32_t> decode_frame_length(std::span<const char, 4> header) {
  const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                               (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                               std::uint32_t{static_cast<unsigned char>(header[3])};
  if (length > MAX_FRAME_LEN) return fail("frame too large");
  return length;
}

std::array<char, 4> frame_header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

Result<std::uint32_t> read_frame_length(const Connection& connection) {
  char header[4];
  Result<void> got_header = read_exact(connection, header);
  if (!got_header.ok()) return fail(got_header.error());
  return decode_frame_length(header);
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
  const std::array<char, 4> header = frame_header(static_cast<std::uint32_t>(body.size()));
  if (body.size() <= SINGLE_WRITE_LIMIT) {
    // A frame goes out with its length in one write: written apart, the length alone would
    // wake the reader, which then waits again for the body.
    char frame[sizeof header + SINGLE_WRITE_LIMIT];
    std::memcpy(frame, header.data(), sizeof header);
    std::memcpy(frame + sizeof header, body.data(), body.size());
    return write_all(connection, std::span<const char>(frame, sizeof header + body.size()));
  }
  Result<void> wrote_header = write_all(connection, header);
  if (!wrote_header.ok()) return wrote_header;
  return write_all(connection, body);
}

}  // namespace vesk_service::protocol
