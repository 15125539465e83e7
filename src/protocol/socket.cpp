#include "protocol/socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace vesk_service::protocol {

std::string socket_path() {
  const char* overridden = std::getenv("VESK_SERVICE_SOCKET");
  if (overridden != nullptr && overridden[0] != '\0') return overridden;
  return std::string(SOCKET_PATH);
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return fail(platform::error_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

Result<platform::FileDescriptor> connect_to_socket(const std::string& path) {
  Result<sockaddr_un> address = socket_address(path);
  if (!address.ok()) return fail(address.error());
  platform::FileDescriptor socket = platform::open_socket(AF_UNIX, SOCK_STREAM);
  if (!socket.valid()) return fail(platform::last_error_text());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                sizeof address.value()) != 0) {
    return fail(platform::last_error_text());
  }
  return socket;
}

}  // namespace vesk_service::protocol
