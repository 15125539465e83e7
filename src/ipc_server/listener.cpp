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
using platform::RenameMode;

constexpr log::Target LOG{"vesk_service::ipc_server"};

// Something that keeps leaving the path just as it is swapped gets this many tries.
constexpr int MOST_TRIES = 8;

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

// Binds, gives the file its owner and listens under `temporary`; on failure nothing of ours is
// left there.
Result<void> bind_and_listen(int socket, const std::string& temporary, std::optional<uid_t> owner) {
  Result<sockaddr_un> address = protocol::socket_address(temporary);
  if (!address.ok()) return fail(address.error());
  const mode_t mode = owner ? OWNED_SOCKET_MODE : OPEN_SOCKET_MODE;
  if (bind_with_mode(socket, address.value(), mode) != 0) return fail(platform::last_error_text());
  // Never following a link: only the file just bound can be there.
  if ((!owner || ::lchown(temporary.c_str(), *owner, static_cast<gid_t>(-1)) == 0) &&
      ::listen(socket, SOMAXCONN) == 0) {
    return {};
  }
  const std::string failure = platform::last_error_text();
  ::unlink(temporary.c_str());
  return fail(failure);
}

// Why the swap was refused, when it is a service that is not root meeting another user's entry
// in a sticky folder, which only root (or the folder's owner) may move.
std::optional<std::string> sticky_refusal(const std::string& path, const std::string& folder) {
  struct stat entry {};
  struct stat parent {};
  if (::geteuid() == 0 || ::lstat(path.c_str(), &entry) != 0 ||
      ::stat(folder.c_str(), &parent) != 0) {
    return std::nullopt;
  }
  if ((parent.st_mode & S_ISVTX) == 0 || entry.st_uid == ::geteuid() ||
      parent.st_uid == ::geteuid()) {
    return std::nullopt;
  }
  return path + " belongs to uid " + std::to_string(entry.st_uid) +
         ", and a service that is not root cannot move it out of the sticky folder " + folder;
}

// Moves the socket at `temporary` to `path` in one step. True when something stood at the path:
// it is now at `temporary`.
Result<bool> take_path(const std::string& temporary, const std::string& path,
                       const std::string& folder) {
  const std::string refused = path + " cannot be taken back: its file system cannot ";
  for (int attempt = 0; attempt < MOST_TRIES; ++attempt) {
    int error = platform::rename_in_one_step(temporary, path, RenameMode::NoReplace);
    if (error == 0) return false;
    if (error == ENOTSUP) {
      return fail(refused + "rename without replacing (" + platform::error_text(error) + ")");
    }
    if (error != EEXIST) return fail(platform::error_text(error));
    error = platform::rename_in_one_step(temporary, path, RenameMode::Swap);
    if (error == 0) return true;
    // It went away between the two: the path may be free now.
    if (error == ENOENT) continue;
    if (error == ENOTSUP) {
      return fail(refused + "swap two entries in one step (" + platform::error_text(error) + ")");
    }
    if (error == EPERM || error == EACCES) {
      if (std::optional<std::string> sticky = sticky_refusal(path, folder)) return fail(*sticky);
    }
    return fail(platform::error_text(error));
  }
  return fail(with_context(path + " cannot be taken back", platform::error_text(EEXIST)));
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISREG(mode)) return "a file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "an entry";
}

// What was swapped out of `path` to `temporary`: removed unless it is a folder (which root must
// never walk or empty for another user), and named in the log unless it is a stale socket of
// ours. Whether a socket answers decides only the log line.
void dispose_of(const std::string& temporary, const std::string& path, std::optional<uid_t> owner) {
  struct stat info {};
  if (::lstat(temporary.c_str(), &info) != 0) return;  // its owner took it away meanwhile
  const bool answered = S_ISSOCK(info.st_mode) && answers(temporary);
  const bool removed = !S_ISDIR(info.st_mode) && ::unlink(temporary.c_str()) == 0;
  const std::string outcome = removed ? "removed" : "moved aside to " + temporary;
  const uid_t holder = info.st_uid;
  if (!S_ISSOCK(info.st_mode)) {
    LOG.warn("IPC socket path ", path, " was held by ", kind_of(info.st_mode), " of uid ", holder,
             "; ", outcome);
    return;
  }
  // A running service gives its socket to the owner.
  const bool ours = holder == 0 || holder == ::geteuid() || (owner && holder == *owner);
  if (ours && answered) {
    LOG.warn("IPC socket ", path, " was held by uid ", holder, ", not by this service; ", outcome);
  } else if (answered) {
    LOG.warn("IPC socket ", path, " was held by uid ", holder, "; ", outcome);
  } else if (!ours) {
    LOG.info("IPC socket ", path, " was left by uid ", holder, "; ", outcome);
  }
}

}  // namespace

Result<FileDescriptor> open_listener(const std::string& path, std::optional<uid_t> owner) {
  Result<sockaddr_un> address = protocol::socket_address(path);
  if (!address.ok()) return fail(address.error());
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  Result<std::string> name = platform::random_name(".vesk-");
  if (!name.ok()) return fail(name.error());
  const std::string temporary = (folder / name.value()).string();

  FileDescriptor listener = platform::open_socket(AF_UNIX, SOCK_STREAM);
  if (!listener.valid()) return fail(platform::last_error_text());
  Result<void> ready = bind_and_listen(listener.get(), temporary, owner);
  if (!ready.ok()) return fail(ready.error());
  Result<bool> swapped = take_path(temporary, path, folder.string());
  if (!swapped.ok()) {
    ::unlink(temporary.c_str());
    return fail(swapped.error());
  }
  if (swapped.value()) dispose_of(temporary, path, owner);
  return listener;
}

}  // namespace vesk_service::ipc_server
