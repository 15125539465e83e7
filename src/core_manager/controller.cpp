#include "core_manager/controller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/platform.h"
#include "text/utf8.h"

namespace vesk_service::core_manager {
namespace {

constexpr int PORT_WAIT_ROUNDS = 20;
constexpr std::chrono::milliseconds PORT_WAIT_INTERVAL{50};
// A probe that hangs (a full backlog, a host that drops packets) must not hold a start for long.
constexpr std::chrono::milliseconds CONNECT_LIMIT{1000};
// Nor may a name lookup.
constexpr std::chrono::milliseconds LOOKUP_LIMIT{1000};

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Bytes that are not UTF-8 are never white space, so trimming stops at them.
std::string_view trim_white_space(std::string_view address) {
  while (!address.empty()) {
    const text::Utf8Step first = text::decode_utf8(address);
    if (!first.valid || !is_white_space(first.code_point)) break;
    address.remove_prefix(first.length);
  }
  while (!address.empty()) {
    const text::Utf8Step last = text::decode_last_utf8(address);
    if (!last.valid || !is_white_space(last.code_point)) break;
    address.remove_suffix(last.length);
  }
  return address;
}

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The system resolver's answer for `host`, each address with `port`.
std::vector<SocketAddress> look_up_now(const std::string& host, std::uint16_t port) {
  std::vector<SocketAddress> found;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return found;
  for (addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress resolved;
    std::memcpy(&resolved.storage, entry->ai_addr, entry->ai_addrlen);
    resolved.length = entry->ai_addrlen;
    if (entry->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&resolved.storage)->sin_port = htons(port);
    } else if (entry->ai_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&resolved.storage)->sin6_port = htons(port);
    } else {
      continue;
    }
    found.push_back(resolved);
  }
  freeaddrinfo(results);
  return found;
}

// A lookup that a thread of its own carries out, shared with it so that either may finish last.
struct Lookup {
  std::string host;
  std::uint16_t port = 0;
  std::mutex mutex;  // guards done and found
  std::condition_variable finished;
  bool done = false;
  std::vector<SocketAddress> found;
};

void* look_up_in_background(void* argument) {
  const std::unique_ptr<std::shared_ptr<Lookup>> handed_over(
      static_cast<std::shared_ptr<Lookup>*>(argument));
  const std::shared_ptr<Lookup> lookup = *handed_over;
  std::vector<SocketAddress> found = look_up_now(lookup->host, lookup->port);
  std::lock_guard<std::mutex> lock(lookup->mutex);
  lookup->found = std::move(found);
  lookup->done = true;
  lookup->finished.notify_all();
  return nullptr;
}

// A name server that does not answer can hold getaddrinfo() for many seconds, far longer than the
// port wait is meant to last: the lookup runs on a detached thread and is given up after
// LOOKUP_LIMIT, which ends the wait as an unresolvable address does.
std::vector<SocketAddress> look_up(const std::string& host, std::uint16_t port) {
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->port = port;
  auto handed_over = std::make_unique<std::shared_ptr<Lookup>>(lookup);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &look_up_in_background, handed_over.get()) != 0) return {};
  (void)handed_over.release();  // the thread owns its share now
  pthread_detach(thread);
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->finished.wait_for(lock, LOOKUP_LIMIT, [&lookup] { return lookup->done; })) return {};
  return std::move(lookup->found);
}

// A literal IPv4 or bracketed IPv6 address stands for itself; any other host goes to the
// system resolver. Empty when the text has no port or the host cannot be resolved.
std::vector<SocketAddress> resolve(const std::string& address) {
  std::vector<SocketAddress> found;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return found;
  std::string host = address.substr(0, colon);
  std::string_view port_text = std::string_view(address).substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc{} || end != port_text.data() + port_text.size()) return found;

  SocketAddress literal;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&literal.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&literal.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    literal.length = sizeof(sockaddr_in);
    found.push_back(literal);
    return found;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
      inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    literal.length = sizeof(sockaddr_in6);
    found.push_back(literal);
    return found;
  }

  return look_up(host, port);
}

bool accepts_connection(const SocketAddress& address) {
  platform::FileDescriptor socket = platform::open_socket(address.storage.ss_family, SOCK_STREAM);
  if (!socket.valid()) return false;
  int flags = fcntl(socket.get(), F_GETFL);
  if (flags < 0 || fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) ==
      0) {
    return true;
  }
  if (errno != EINPROGRESS && errno != EINTR) return false;
  auto deadline = std::chrono::steady_clock::now() + CONNECT_LIMIT;
  while (true) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{socket.get(), POLLOUT, 0};
    int result = poll(&ready, 1, static_cast<int>(left.count()));
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return false;
    break;
  }
  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace

std::string controller_text(const std::optional<std::string>& requested) {
  if (!requested) return std::string(DEFAULT_CONTROLLER);
  std::string_view trimmed = trim_white_space(*requested);
  if (trimmed.empty()) return std::string(DEFAULT_CONTROLLER);
  return std::string(trimmed);
}

std::string probe_address(std::string_view controller) {
  while (controller.starts_with("http://")) controller.remove_prefix(7);
  while (controller.starts_with("https://")) controller.remove_prefix(8);
  while (controller.ends_with('/')) controller.remove_suffix(1);
  return std::string(controller);
}

void wait_for_port_release(const std::string& address) {
  for (int round = 1;; ++round) {
    std::this_thread::sleep_for(PORT_WAIT_INTERVAL);
    if (address.empty()) return;
    std::vector<SocketAddress> addresses = resolve(address);
    if (addresses.empty()) return;
    bool accepted = false;
    for (const SocketAddress& candidate : addresses) {
      if (accepts_connection(candidate)) {
        accepted = true;
        break;
      }
    }
    if (!accepted || round == PORT_WAIT_ROUNDS) return;
  }
}

}  // namespace vesk_service::core_manager
