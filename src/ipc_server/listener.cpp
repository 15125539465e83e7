#include "ipc_server/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "log/log.h"
#include "platform/platform.h"
#include "protocol/socket.h"

namespace vesk_service::ipc_server {
namespace {

using platform::FileDescriptor;

constexpr log::Target LOG{"vesk_service::ipc_server"};

// One connect that does not wait: a listener accepts at once or has a full queue; anything
// else means nobody listens. A blocking connect would hang the start on a full queue.
bool answers(const std::string& path) {
  Result<sockaddr_un> address = protocol::socket_address(path);
  FileDescriptor probe = platform::open_socket(AF_UNIX, SOCK_STREAM);
  if (!address.ok() || !probe.valid()) return false;
  const int flags = ::fcntl(probe.get(), F_GETFL);
  if (flags < 0 || ::fcntl(probe.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int result = 0;
  do {
    result = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                       sizeof address.value());
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS;
}

// Another user's socket found at the path, to be named in the log once it is replaced.
struct Stranger {
  uid_t uid = 0;
  bool answered = false;
};

// Whether what stands at `path` may be replaced, and whose it was. Ours is a socket of root's,
// of this process's user, or of the owner's (a running service gives its socket to the owner).
Result<std::optional<Stranger>> check_path(const std::string& path, std::optional<uid_t> owner) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::optional<Stranger>();
  if (S_ISDIR(info.st_mode)) return fail(platform::error_text(EADDRINUSE));
  if (!S_ISSOCK(info.st_mode)) return std::optional<Stranger>();
  const uid_t holder = info.st_uid;
  const bool ours = holder == 0 || holder == ::geteuid() || (owner && holder == *owner);
  const bool answered = answers(path);
  if (ours && answered) return fail(platform::error_text(EADDRINUSE));
  if (ours) return std::optional<Stranger>();
  return std::optional<Stranger>(Stranger{holder, answered});
}

// bind() with the file-creation mask that leaves exactly `mode`, so that the file never exists
// with looser bits.
int bind_with_mode(int socket, const sockaddr_un& address, mode_t mode) {
  const mode_t previous = ::umask(~mode & 0777);
  const int result = ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::umask(previous);
  errno = error;
  return result;
}

// Binds, gives the file its owner and listens under `temporary`, then renames it to `path`.
Result<void> bind_and_move(int socket, const std::string& temporary, const std::string& path,
                           std::optional<uid_t> owner) {
  Result<sockaddr_un> address = protocol::socket_address(temporary);
  if (!address.ok()) return fail(address.error());
  const mode_t mode = owner ? OWNED_SOCKET_MODE : OPEN_SOCKET_MODE;
  if (bind_with_mode(socket, address.value(), mode) != 0) return fail(platform::last_error_text());
  // Never following a link: only the file just bound can be there.
  const bool ready = (!owner || ::lchown(temporary.c_str(), *owner, static_cast<gid_t>(-1)) == 0) &&
                     ::listen(socket, SOMAXCONN) == 0 &&
                     ::rename(temporary.c_str(), path.c_str()) == 0;
  if (ready) return {};
  // A folder at the path that appeared after the look at it reads as the path being in use.
  const int error = errno == EISDIR ? EADDRINUSE : errno;
  ::unlink(temporary.c_str());
  return fail(platform::error_text(error));
}

}  // namespace

Result<FileDescriptor> open_listener(const std::string& path, std::optional<uid_t> owner) {
  Result<sockaddr_un> address = protocol::socket_address(path);
  if (!address.ok()) return fail(address.error());
  Result<std::optional<Stranger>> stranger = check_path(path, owner);
  if (!stranger.ok()) return fail(stranger.error());

  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  Result<std::string> name = platform::random_name(".vesk-");
  if (!name.ok()) return fail(name.error());
  const std::string temporary = (folder / name.value()).string();

  FileDescriptor listener = platform::open_socket(AF_UNIX, SOCK_STREAM);
  if (!listener.valid()) return fail(platform::last_error_text());
  Result<void> bound = bind_and_move(listener.get(), temporary, path, owner);
  if (!bound.ok()) return fail(bound.error());
  if (const std::optional<Stranger>& held = stranger.value()) {
    if (held->answered) {
      LOG.warn("IPC socket ", path, " was held by uid ", held->uid, "; removed");
    } else {
      LOG.info("IPC socket ", path, " was left by uid ", held->uid, "; removed");
    }
  }
  return listener;
}

}  // namespace vesk_service::ipc_server
