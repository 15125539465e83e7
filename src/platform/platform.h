// What differs between Linux and macOS, behind plain functions: descriptors that are
// close-on-exec from their creation, a connected peer's user and process, a process's parent, the
// running executable's own path, the console user, the administrators' groups, access control
// lists, renaming without replacing, the folder for running state, and the system's text for an
// error number. One implementation file per system, chosen by CMake. All functions are safe to
// call from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/user_database.h"
#include "result.h"

namespace vesk_service::platform {

// The system's text for an error number in the one form the service shows:
// "No such file or directory (os error 2)".
std::string error_text(int error_number);

// error_text(errno), read at the call.
std::string last_error_text();

// A socket that is close-on-exec from its creation, and on macOS raises no SIGPIPE when written
// after its peer has gone (SO_NOSIGPIPE; Linux says so at each send, see write_all()). Invalid,
// with errno set, on failure.
FileDescriptor open_socket(int domain, int type);

// accept() whose new descriptor is close-on-exec from its creation. Invalid, with errno set, on
// failure.
FileDescriptor accept_connection(int listener);

// Who is on the other end of a connected Unix-domain socket, as the kernel recorded it when the
// peer connected (or, for the client's side, when the server listened).
struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;  // the peer's process; 0 where the system does not say
};
Result<PeerCredentials> peer_credentials(int connection);

// The parent of the process `pid`; none when no process has that pid. The failure is the
// system's text, when the process cannot be looked at.
Result<std::optional<pid_t>> parent_process(pid_t pid);

// Two connected Unix-domain stream sockets, both close-on-exec from their creation.
struct ConnectedPair {
  FileDescriptor first;
  FileDescriptor second;
};
Result<ConnectedPair> open_socket_pair();

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// A pipe whose two ends are close-on-exec from their creation.
Result<Pipe> open_pipe();

// Sends `message` as one datagram to the Unix-domain socket `name`: a path or, on Linux, an
// abstract name written with a leading '@'. How a service tells systemd it is ready.
Result<void> send_datagram(const std::string& name, std::string_view message);

// The path of the running executable as the system reports it.
Result<std::string> current_executable_path();

// What the system runs services under: "launchd" on macOS; on Linux "systemd" when it is the
// running init (the folder /run/systemd/system exists), else empty.
std::string running_service_manager();

// The groups whose members may already act as root: gid 0, and the administrators' groups
// that exist, looked up by name in `users`: on Linux sudo, wheel and admin, and staff only where
// /usr/local itself belongs to it (`local_group`, as on older Debian releases, which let staff
// install software there); on macOS admin and wheel (`local_group` is not asked there).
std::vector<gid_t> administrator_groups(const UserDatabase& users,
                                        std::optional<gid_t> local_group);

// Whom a file's access control list lets write it, and read it, as users and groups by number,
// beside what its mode bits show. Linux: the POSIX ACL in the "system.posix_acl_access"
// attribute, whose named users and groups count only for what the mask also grants. macOS: the
// extended ACL's allow entries that apply to the file itself (deny entries only take rights
// away); a write is anything that changes the file's data, its entries, or its permissions or
// owner, a read is reading its data.
struct AclGrants {
  std::vector<uid_t> writing_users;
  std::vector<gid_t> writing_groups;
  std::vector<uid_t> reading_users;
  std::vector<gid_t> reading_groups;
  // Where the ACL takes the place of the mode's group bits (Linux, where an ACL exists: those
  // bits then show the mask), the owning group's own rights as S_IRGRP, S_IWGRP and S_IXGRP;
  // none where the mode's group bits tell the truth.
  std::optional<mode_t> owning_group;
};

// The ACL grants of the file open at `fd`, which must be open for reading (Linux refuses the
// attribute through an O_PATH descriptor). None where the file has no ACL or its file system
// keeps none. Failure texts: the system's, "it is in a form this program does not read" (Linux),
// "an entry names neither a user nor a group" (macOS).
Result<AclGrants> acl_grants(int fd);

// The user logged in at the console, where the system has that notion (macOS); none on Linux or
// when nobody (or root) is logged in.
std::optional<uid_t> console_user();

// What rename_in_one_step() does with whatever stands at the new name.
enum class RenameMode {
  NoReplace,  // nothing is replaced: EEXIST when anything is there
  Swap,       // the two entries trade names, whatever kind each is: ENOENT when either is missing
};

// Renames `from` to `to` (in the same file system) in one atomic step that never replaces what
// is there: renameat2() on Linux, renamex_np() on macOS. Returns 0, or the error number: ENOTSUP
// when the system or the file system holding them cannot rename that way.
int rename_in_one_step(const std::string& from, const std::string& to, RenameMode mode);

// The system's folder for root's state that lasts until the next start of the machine: /run on
// Linux, /var/run on macOS.
std::string run_state_folder();

// Fills `bytes` from the system's random source.
Result<void> fill_random(std::span<unsigned char> bytes);

// `prefix` followed by 16 random hexadecimal digits: a name for a file made beside another that
// nobody can guess in advance and put something at.
Result<std::string> random_name(std::string_view prefix);

}  // namespace vesk_service::platform
