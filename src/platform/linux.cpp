// Linux: descriptors made close-on-exec by the call that creates them, huge pages for large
// blocks, the peer's credentials from SO_PEERCRED, the own path from /proc, close_range().
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/memory.h"
#include "platform/open_as.h"
#include "platform/platform.h"
#include "platform/posix.h"
#include "platform/process_setup.h"

namespace vesk_service::platform {

FileDescriptor open_socket(int domain, int type) {
  return FileDescriptor(socket(domain, type | SOCK_CLOEXEC, 0));
}

[[gnu::hot]] FileDescriptor accept_connection(int listener) {
  return FileDescriptor(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

[[gnu::hot]] Result<PeerCredentials> peer_credentials(int connection) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return fail(last_error_text());
  }
  return PeerCredentials{credentials.uid, credentials.gid};
}

bool unix_address(const std::string& name, sockaddr_un& address, socklen_t& length) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  const bool abstract = !name.empty() && name.front() == '@';
  // A path needs room for its closing NUL; an abstract name is the bytes after '@', behind a NUL,
  // and is exactly as long as it is.
  const std::size_t room = abstract ? sizeof address.sun_path : sizeof address.sun_path - 1;
  if (name.empty() || name.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  if (name.size() > room) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return true;
}

Result<ConnectedPair> open_socket_pair() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return fail(last_error_text());
  }
  return ConnectedPair{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

ssize_t receive_with_descriptors(int socket, msghdr* message) {
  return recvmsg(socket, message, MSG_CMSG_CLOEXEC);
}

std::vector<gid_t> groups_of(const char* user, gid_t gid) {
  std::vector<gid_t> groups;
  // Asked again with the size the first call reports, should the user be in more groups.
  int count = 64;
  for (int attempt = 0; attempt < 2; ++attempt) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(user, gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
  }
  return {};
}

bool take_identity(const Identity& identity) {
  return setgroups(identity.groups.size(), identity.groups.data()) == 0 &&
         setgid(identity.gid) == 0 && setuid(identity.uid) == 0;
}

Result<Pipe> open_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(last_error_text());
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

char* map_pages(std::size_t size) {
  // Huge pages go only where whole ones fit, aligned: map one more, then trim to the boundary.
  constexpr std::size_t HUGE_PAGE = std::size_t{2} * 1024 * 1024;
  if (size < HUGE_PAGE) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
    if (block == MAP_FAILED) std::abort();
    return static_cast<char*>(block);
  }
  void* mapped =
      mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (mapped == MAP_FAILED) std::abort();
  char* const first = static_cast<char*>(mapped);
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(first) & (HUGE_PAGE - 1);
  char* const block = misalignment == 0 ? first : first + (HUGE_PAGE - misalignment);
  if (block != first) munmap(first, static_cast<std::size_t>(block - first));
  char* const end = block + size;
  char* const mapped_end = first + size + HUGE_PAGE;
  if (mapped_end != end) munmap(end, static_cast<std::size_t>(mapped_end - end));
  madvise(block, size, MADV_HUGEPAGE);
  return block;
}

Result<std::string> current_executable_path() {
  std::string path(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0) return fail(last_error_text());
  if (static_cast<size_t>(length) >= path.size()) return fail(error_text(ENAMETOOLONG));
  path.resize(static_cast<size_t>(length));
  return path;
}

std::optional<uid_t> console_user() { return std::nullopt; }

std::vector<gid_t> administrator_groups() { return {0, 50}; }

std::string running_service_manager() {
  struct stat folder {};
  return ::stat("/run/systemd/system", &folder) == 0 && S_ISDIR(folder.st_mode) ? "systemd" : "";
}

void exclude_from_core_dumps(char* block, std::size_t size) {
  (void)madvise(block, size, MADV_DONTDUMP);
}

void close_inherited_descriptors_on_exec() {
  // One call where the kernel has it (5.11 and later); one call a descriptor before that.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  mark_close_on_exec_from(3);
}

}  // namespace vesk_service::platform
