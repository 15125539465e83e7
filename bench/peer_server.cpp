// The peers of the service in the round-trip and memory benchmarks, on a Unix socket:
//   vesk_peer_server SOCKET bare       accept, read one frame, write a fixed 80-byte reply
//                                      frame, close: the ceiling for the service's round trip,
//                                      and the process that only reads a body
//   vesk_peer_server SOCKET rapidjson  the same with a RapidJSON DOM parse of the body
// Single-threaded; runs until killed.
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// The service's GetStatus reply to a request whose id is "b": 76 bytes, 80 with the length.
constexpr std::string_view REPLY =
    "\x00\x00\x00\x4c{\"id\":\"b\",\"success\":true,\"message\":\"OK\",\"data\":{\"pid\":null,"
    "\"running\":false}}"sv;
static_assert(REPLY.size() == 80);

constexpr std::uint32_t MAX_FRAME_LEN = 10485760;

bool read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t count = read(fd, data, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

void serve(int fd, bool parse) {
  unsigned char header[4];
  if (!read_exact(fd, reinterpret_cast<char*>(header), sizeof header)) return;
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > MAX_FRAME_LEN) return;
  std::string body(length, '\0');
  if (!read_exact(fd, body.data(), body.size())) return;
  if (parse) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(body.data(), body.size());
    if (document.HasParseError()) std::fputs("peer server: RapidJSON refused the body\n", stderr);
  }
  (void)!write(fd, REPLY.data(), REPLY.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vesk_peer_server SOCKET bare|rapidjson\n", stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const bool parse = std::string_view(argv[2]) == "rapidjson";
  unlink(argv[1]);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    std::perror("peer server");
    return 1;
  }
  while (true) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd, parse);
    close(fd);
  }
}
