// macOS: no SOCK_CLOEXEC or pipe2, so close-on-exec is set right after creation, and SO_NOSIGPIPE
// with it on a socket; the peer's user from getpeereid() and its process from LOCAL_PEERPID; a
// parent from proc_pidinfo(); the own path from the loader; the console's owner; renamex_np();
// extended ACLs, whose grantees are UUIDs the membership service maps.
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <membership.h>
#include <stdio.h>
#include <sys/acl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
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

FileDescriptor open_socket(int domain, int type) {
  FileDescriptor made = with_cloexec(socket(domain, type, 0));
  // A write after the peer has gone fails with EPIPE rather than ending the process: the client
  // library must not kill the program that calls it.
  const int on = 1;
  if (made.valid() && setsockopt(made.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    made.reset();
  }
  return made;
}

[[gnu::hot]] FileDescriptor accept_connection(int listener) {
  return with_cloexec(accept(listener, nullptr, nullptr));
}

[[gnu::hot]] Result<PeerCredentials> peer_credentials(int connection) {
  PeerCredentials credentials;
  if (getpeereid(connection, &credentials.uid, &credentials.gid) != 0) {
    return fail(last_error_text());
  }
  // The process is a help, not a need: an older system that cannot tell leaves it 0.
  pid_t pid = 0;
  socklen_t size = sizeof pid;
  if (getsockopt(connection, SOL_LOCAL, LOCAL_PEERPID, &pid, &size) == 0) credentials.pid = pid;
  return credentials;
}

Result<std::optional<pid_t>> parent_process(pid_t pid) {
  // The short form needs no rights over the process, unlike the full one.
  proc_bsdshortinfo info{};
  const int size = static_cast<int>(sizeof info);
  if (proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &info, size) == size) {
    return std::optional<pid_t>(static_cast<pid_t>(info.pbsi_ppid));
  }
  if (errno == ESRCH) return std::optional<pid_t>();
  return fail(last_error_text());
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

std::vector<gid_t> administrator_groups(const UserDatabase& users,
                                        std::optional<gid_t> /*local_group*/) {
  std::vector<gid_t> groups = {0};
  add_group_named(users, "admin", groups);
  add_group_named(users, "wheel", groups);
  return groups;
}

namespace {

// What lets a grantee change a file or folder: its data or entries, its entries' removal, the
// file's own removal, its permissions and its owner.
constexpr acl_perm_t WRITING[] = {ACL_WRITE_DATA, ACL_APPEND_DATA,    ACL_DELETE_CHILD,
                                  ACL_DELETE,     ACL_WRITE_SECURITY, ACL_CHANGE_OWNER};

bool grants_any(acl_permset_t granted, std::span<const acl_perm_t> wanted) {
  return std::any_of(wanted.begin(), wanted.end(),
                     [granted](acl_perm_t perm) { return acl_get_perm_np(granted, perm) == 1; });
}

struct AclFree {
  void operator()(void* object) const { acl_free(object); }
};

}  // namespace

Result<AclGrants> acl_grants(int fd) {
  AclGrants grants;
  const std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree> acl(
      acl_get_fd_np(fd, ACL_TYPE_EXTENDED));
  if (acl == nullptr) {
    if (errno == ENOENT) return grants;
    return fail(last_error_text());
  }
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, &entry) == 0;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_flagset_t flags = nullptr;
    acl_permset_t granted = nullptr;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_flagset_np(entry, &flags) != 0 ||
        acl_get_permset(entry, &granted) != 0) {
      return fail(last_error_text());
    }
    // Deny entries only take rights away; an entry only for what is made inside does not apply
    // to the file itself.
    if (tag != ACL_EXTENDED_ALLOW || acl_get_flag_np(flags, ACL_ENTRY_ONLY_INHERIT) == 1) continue;
    const bool writes = grants_any(granted, WRITING);
    const bool reads = acl_get_perm_np(granted, ACL_READ_DATA) == 1;
    if (!writes && !reads) continue;
    const std::unique_ptr<void, AclFree> qualifier(acl_get_qualifier(entry));
    if (qualifier == nullptr) return fail(last_error_text());
    id_t id = 0;
    int type = -1;
    const int mapped =
        mbr_uuid_to_id(static_cast<const unsigned char*>(qualifier.get()), &id, &type);
    if (mapped != 0) return fail(error_text(mapped));
    if (type == ID_TYPE_UID) {
      if (writes) grants.writing_users.push_back(static_cast<uid_t>(id));
      if (reads) grants.reading_users.push_back(static_cast<uid_t>(id));
    } else if (type == ID_TYPE_GID) {
      if (writes) grants.writing_groups.push_back(static_cast<gid_t>(id));
      if (reads) grants.reading_groups.push_back(static_cast<gid_t>(id));
    } else {
      return fail("an entry names neither a user nor a group");
    }
  }
  return grants;
}

// The socket carries SO_NOSIGPIPE from its creation (open_socket()).
ssize_t send_without_signal(int socket, const char* data, std::size_t size, int flags) {
  return send(socket, data, size, flags);
}

int rename_in_one_step(const std::string& from, const std::string& to, RenameMode mode) {
  const unsigned int flags = mode == RenameMode::Swap ? RENAME_SWAP : RENAME_EXCL;
  if (renamex_np(from.c_str(), to.c_str(), flags) == 0) return 0;
  // A file system without the swap says ENOTSUP; EINVAL is the other word for a flag refused.
  return errno == EINVAL ? ENOTSUP : errno;
}

std::string run_state_folder() { return "/var/run"; }

std::optional<uid_t> console_user() {
  // The console device belongs to whoever is logged in at the screen; root when nobody is.
  struct stat console {};
  if (stat("/dev/console", &console) != 0 || console.st_uid == 0) return std::nullopt;
  return console.st_uid;
}

}  // namespace vesk_service::platform
