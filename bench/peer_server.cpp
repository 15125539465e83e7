// The peers of the service in the round-trip, memory and instruction benchmarks, on a Unix
// socket:
//   vesk_peer_server SOCKET bare       accept, read one frame, write a fixed 80-byte reply
//                                      frame, close: the bare ceiling for the service's round
//                                      trip, and the process that only reads a body
//   vesk_peer_server SOCKET fair       the same, plus what the service cannot leave out: the
//                                      HMAC-SHA256 of the body read, under a key made ready once
//                                      from VESK_SERVICE_SECRET, its 64 hex digits, and one log
//                                      line on standard error (UTC time, one write)
//   vesk_peer_server SOCKET rapidjson  the bare loop with a RapidJSON DOM parse of the body
// Single-threaded; runs until killed.
//
// OpenSSL's low-level SHA-256 calls, deprecated in OpenSSL 3, are the ones the service uses:
// its key's inner and outer states are copied for each MAC, as here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

enum class Mode { Bare, Fair, RapidJson };

// The HMAC-SHA256 key, SHA-256 of the secret, absorbed once into the states after its inner and
// outer pads.
struct MacKey {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

MacKey make_key(std::string_view secret) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key);
  MacKey prepared{};
  unsigned char pad[64];
  for (const auto& [state, fill] : {std::pair{&prepared.inner, 0x36}, {&prepared.outer, 0x5c}}) {
    std::memset(pad, fill, sizeof pad);
    for (std::size_t i = 0; i < sizeof key; ++i) pad[i] ^= key[i];
    SHA256_Init(state);
    SHA256_Update(state, pad, sizeof pad);
  }
  return prepared;
}

// The lower-case hex HMAC of `data`.
void hex_mac(const MacKey& key, const std::string& data, char (&hex)[64]) {
  SHA256_CTX work = key.inner;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Update(&work, data.data(), data.size());
  SHA256_Final(digest, &work);
  work = key.outer;
  SHA256_Update(&work, digest, sizeof digest);
  SHA256_Final(digest, &work);
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    hex[2 * i] = DIGITS[digest[i] >> 4];
    hex[2 * i + 1] = DIGITS[digest[i] & 0x0f];
  }
}

// The service's line for a signed GetStatus, in one write.
void log_request() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char line[128];
  const int size = std::snprintf(
      line, sizeof line,
      "[%04d-%02d-%02dT%02d:%02d:%02dZ INFO  vesk_service::ipc_server] IPC command: GetStatus\n",
      parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
      parts.tm_sec);
  if (size > 0) (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(size));
}

void serve(int fd, Mode mode, const MacKey& key) {
  unsigned char header[4];
  if (!read_exact(fd, reinterpret_cast<char*>(header), sizeof header)) return;
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > MAX_FRAME_LEN) return;
  std::string body(length, '\0');
  if (!read_exact(fd, body.data(), body.size())) return;
  if (mode == Mode::Fair) {
    char hex[64];
    hex_mac(key, body, hex);
    // The digits are compared with 64 bytes of the body, as the service compares them with the
    // signature, so that they are made at all.
    if (body.size() >= sizeof hex && std::memcmp(hex, body.data(), sizeof hex) == 0) {
      std::fputs("peer server: a body that begins with its own MAC\n", stderr);
    }
    log_request();
  }
  if (mode == Mode::RapidJson) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(body.data(), body.size());
    if (document.HasParseError()) std::fputs("peer server: RapidJSON refused the body\n", stderr);
  }
  (void)!write(fd, REPLY.data(), REPLY.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vesk_peer_server SOCKET bare|fair|rapidjson\n", stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string_view name = argv[2];
  const Mode mode = name == "fair"        ? Mode::Fair
                    : name == "rapidjson" ? Mode::RapidJson
                                          : Mode::Bare;
  const char* secret = std::getenv("VESK_SERVICE_SECRET");
  const MacKey key = make_key(secret != nullptr ? secret : "");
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
    serve(fd, mode, key);
    close(fd);
  }
}
