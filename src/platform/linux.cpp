// Linux: descriptors made close-on-exec by the call that creates them, huge pages for large
// blocks, the peer's credentials from SO_PEERCRED, a parent and the own path from /proc,
// close_range(), renameat2(), sends with MSG_NOSIGNAL, and POSIX ACLs read from the kernel's own
// attribute, with no library.
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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
  return PeerCredentials{credentials.uid, credentials.gid, credentials.pid};
}

Result<std::optional<pid_t>> parent_process(pid_t pid) {
  // "PID (NAME) STATE PPID ...": the name may hold any byte, so the fields are read after its
  // last closing parenthesis.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const FileDescriptor file = open_file(path, O_RDONLY);
  if (!file.valid() && errno == ENOENT) return std::optional<pid_t>();
  if (!file.valid()) return fail(last_error_text());
  char buffer[1024];
  ssize_t count = 0;
  do {
    count = read(file.get(), buffer, sizeof buffer);
  } while (count < 0 && errno == EINTR);
  // A process that ended between the open and the read leaves nothing to read.
  if (count < 0 && errno == ESRCH) return std::optional<pid_t>();
  if (count < 0) return fail(last_error_text());
  const std::string_view text(buffer, static_cast<std::size_t>(count));
  const std::size_t name_end = text.rfind(") ");
  // Then the state, one character, and a blank.
  const std::size_t parent_at = name_end + 4;
  pid_t parent = 0;
  if (name_end == std::string_view::npos || parent_at >= text.size() ||
      std::from_chars(text.data() + parent_at, text.data() + text.size(), parent).ec !=
          std::errc{}) {
    return fail(path + " cannot be read");
  }
  return std::optional<pid_t>(parent);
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

std::vector<gid_t> administrator_groups(const UserDatabase& users,
                                        std::optional<gid_t> local_group) {
  std::vector<gid_t> groups = {0};
  for (const std::string_view name : {"sudo", "wheel", "admin"}) {
    add_group_named(users, name, groups);
  }
  // staff is an ordinary group on most systems; only where /usr/local is its own do its members
  // install software there.
  const std::optional<GroupRecord> staff = users.group_named("staff");
  if (staff && local_group == staff->gid) add_group_named(users, "staff", groups);
  return groups;
}

namespace {

// The kernel's form of an access ACL (include/uapi/linux/posix_acl_xattr.h): a little-endian
// 32-bit version, then entries of a 16-bit tag, 16-bit permissions and a 32-bit id.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";
constexpr std::uint32_t ACL_VERSION = 2;
constexpr std::size_t HEADER_SIZE = 4;
constexpr std::size_t ENTRY_SIZE = 8;
enum AclTag : std::uint16_t {
  USER_OBJ = 0x01,
  USER = 0x02,
  GROUP_OBJ = 0x04,
  GROUP = 0x08,
  MASK = 0x10,
  OTHER = 0x20,
};
constexpr std::uint16_t ACL_READ = 4;
constexpr std::uint16_t ACL_WRITE = 2;
constexpr std::uint16_t ACL_EXECUTE = 1;

std::uint32_t little_endian(const unsigned char* bytes, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// The attribute's bytes; empty where there is no ACL. Asked again should it grow between the
// call that sizes it and the one that reads it.
Result<std::vector<unsigned char>> access_acl(int fd) {
  std::vector<unsigned char> value;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = fgetxattr(fd, ACCESS_ACL, nullptr, 0);
    if (size < 0 && (errno == ENODATA || errno == EOPNOTSUPP)) return value;
    if (size < 0) return fail(last_error_text());
    value.resize(static_cast<std::size_t>(size));
    const ssize_t read = fgetxattr(fd, ACCESS_ACL, value.data(), value.size());
    if (read >= 0) {
      value.resize(static_cast<std::size_t>(read));
      return value;
    }
    if (errno == ENODATA) return std::vector<unsigned char>();
    if (errno != ERANGE) return fail(last_error_text());
  }
  return fail(error_text(ERANGE));
}

}  // namespace

Result<AclGrants> acl_grants(int fd) {
  Result<std::vector<unsigned char>> read = access_acl(fd);
  if (!read.ok()) return fail(read.error());
  const std::vector<unsigned char>& value = read.value();
  AclGrants grants;
  if (value.empty()) return grants;
  if (value.size() < HEADER_SIZE || (value.size() - HEADER_SIZE) % ENTRY_SIZE != 0 ||
      little_endian(value.data(), 4) != ACL_VERSION) {
    return fail("it is in a form this program does not read");
  }
  struct Named {
    bool user;
    std::uint32_t id;
    std::uint16_t perm;
  };
  std::vector<Named> named;
  // An ACL without a mask has no named entries; should one come anyway, it counts in full.
  std::uint16_t mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
  std::uint16_t owning_group = 0;
  for (std::size_t at = HEADER_SIZE; at < value.size(); at += ENTRY_SIZE) {
    const auto tag = static_cast<std::uint16_t>(little_endian(&value[at], 2));
    const auto perm = static_cast<std::uint16_t>(little_endian(&value[at + 2], 2));
    const std::uint32_t id = little_endian(&value[at + 4], 4);
    switch (tag) {
      case USER:
      case GROUP:
        named.push_back({tag == USER, id, perm});
        break;
      case GROUP_OBJ:
        owning_group = perm;
        break;
      case MASK:
        mask = perm;
        break;
      case USER_OBJ:
      case OTHER:  // the mode's owner and other bits show these
        break;
      default:
        return fail("it is in a form this program does not read");
    }
  }
  // The mask caps every entry but the owner's and others': the owning group's too.
  for (const Named& entry : named) {
    const std::uint16_t granted = entry.perm & mask;
    if ((granted & ACL_WRITE) != 0) {
      (entry.user ? grants.writing_users : grants.writing_groups).push_back(entry.id);
    }
    if ((granted & ACL_READ) != 0) {
      (entry.user ? grants.reading_users : grants.reading_groups).push_back(entry.id);
    }
  }
  const std::uint16_t group = owning_group & mask;
  grants.owning_group = ((group & ACL_READ) != 0 ? S_IRGRP : 0) |
                        ((group & ACL_WRITE) != 0 ? S_IWGRP : 0) |
                        ((group & ACL_EXECUTE) != 0 ? S_IXGRP : 0);
  return grants;
}

ssize_t send_without_signal(int socket, const char* data, std::size_t size, int flags) {
  return send(socket, data, size, flags | MSG_NOSIGNAL);
}

std::string running_service_manager() {
  struct stat folder {};
  return ::stat("/run/systemd/system", &folder) == 0 && S_ISDIR(folder.st_mode) ? "systemd" : "";
}

int rename_in_one_step(const std::string& from, const std::string& to, RenameMode mode) {
  const unsigned int flags = mode == RenameMode::Swap ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return 0;
  // A file system that cannot honour the flag says EINVAL, a kernel without the call ENOSYS;
  // both names are the caller's own, so EINVAL means nothing else here.
  return errno == EINVAL || errno == ENOSYS ? ENOTSUP : errno;
}

std::string run_state_folder() { return "/run"; }

void exclude_from_core_dumps(char* block, std::size_t size) {
  (void)madvise(block, size, MADV_DONTDUMP);
}

void close_inherited_descriptors_on_exec() {
  // One call where the kernel has it (5.11 and later); one call a descriptor before that.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  mark_close_on_exec_from(3);
}

}  // namespace vesk_service::platform
