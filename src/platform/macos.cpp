// macOS: no SOCK_CLOEXEC or pipe2, so close-on-exec is set right after creation; the peer's
// user from getpeereid(); the own path from the loader; the console's owner.
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/memory.h"
#include "platform/open_as.h"
#include "platform/platform.h"
#include "platform/posix.h"
#include "platform/process_setup.h"

namespace vesk_service::platform {
namespace {

// Nothing else runs between creation and fcntl() in a way that matters here, because children
// are spawned only from the request thread.
FileDescriptor with_cloexec(int fd) {
  FileDescriptor owned(fd);
  if (owned.valid() && fcntl(owned.get(), F_SETFD, FD_CLOEXEC) != 0) owned.reset();
  return owned;
}

}  // namespace

FileDescriptor open_socket(int domain, int type) { return with_cloexec(socket(domain, type, 0)); }

[[gnu::hot]] FileDescriptor accept_connection(int listener) {
  return with_cloexec(accept(listener, nullptr, nullptr));
}

[[gnu::hot]] Result<PeerCredentials> peer_credentials(int connection) {
  PeerCredentials credentials;
  if (getpeereid(connection, &credentials.uid, &credentials.gid) != 0) {
    return fail(last_error_text());
  }
  return credentials;
}

// macOS has no abstract names: a name with '@' first is refused rather than taken for a path.
bool unix_address(const std::string& name, sockaddr_un& address, socklen_t& length) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (name.empty() || name.front() == '@' || name.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  if (name.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  length = static_cast<socklen_t>(sizeof address);
  return true;
}

Result<ConnectedPair> open_socket_pair() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return fail(last_error_text());
  ConnectedPair pair{with_cloexec(ends[0]), with_cloexec(ends[1])};
  if (!pair.first.valid() || !pair.second.valid()) return fail(last_error_text());
  return pair;
}

ssize_t receive_with_descriptors(int socket, msghdr* message) {
  const ssize_t count = recvmsg(socket, message, 0);
  if (count < 0) return count;
  for (cmsghdr* header = CMSG_FIRSTHDR(message); header != nullptr;
       header = CMSG_NXTHDR(message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return count;
}

std::vector<gid_t> groups_of(const char* user, gid_t gid) {
  // macOS takes and gives the groups as int, and reports no size when they do not fit: the
  // largest list the system allows is asked for at once.
  std::vector<int> listed(static_cast<std::size_t>(NGROUPS_MAX) + 1);
  int count = static_cast<int>(listed.size());
  if (getgrouplist(user, static_cast<int>(gid), listed.data(), &count) < 0) return {};
  std::vector<gid_t> groups;
  for (int i = 0; i < count; ++i) {
    groups.push_back(static_cast<gid_t>(listed[static_cast<std::size_t>(i)]));
  }
  return groups;
}

bool take_identity(const Identity& identity) {
  return setgroups(static_cast<int>(identity.groups.size()), identity.groups.data()) == 0 &&
         setgid(identity.gid) == 0 && setuid(identity.uid) == 0;
}

Result<Pipe> open_pipe() {
  int fds[2];
  if (pipe(fds) != 0) return fail(last_error_text());
  Pipe ends{with_cloexec(fds[0]), with_cloexec(fds[1])};
  if (!ends.read_end.valid() || !ends.write_end.valid()) return fail(last_error_text());
  return ends;
}

char* map_pages(std::size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (block == MAP_FAILED) std::abort();
  return static_cast<char*>(block);
}

Result<std::string> current_executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return fail(error_text(ENAMETOOLONG));
  path.resize(std::strlen(path.c_str()));
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return fail(last_error_text());
  return std::string(resolved);
}

void close_inherited_descriptors_on_exec() { mark_close_on_exec_from(3); }

// macOS has no advice to leave pages out of a core dump; the service sets its core-dump limit to
// zero instead.
void exclude_from_core_dumps(char* /*block*/, std::size_t /*size*/) {}

std::string running_service_manager() { return "launchd"; }

std::vector<gid_t> administrator_groups() { return {0, 80}; }

std::optional<uid_t> console_user() {
  // The console device belongs to whoever is logged in at the screen; root when nobody is.
  struct stat console {};
  if (stat("/dev/console", &console) != 0 || console.st_uid == 0) return std::nullopt;
  return console.st_uid;
}

}  // namespace vesk_service::platform
