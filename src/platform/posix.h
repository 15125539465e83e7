// Fallbacks of the system files for what one system can do in one call and the other cannot.
// Inside the platform module only.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_database.h"

namespace vesk_service::platform {

// Marks descriptors from `first` up to the process's limit close-on-exec, one call each.
void mark_close_on_exec_from(int first);

struct Identity;

// The supplementary groups getgrouplist() gives `user`, whose primary group is `gid`; none when it
// fails.
std::vector<gid_t> groups_of(const char* user, gid_t gid);

// Makes `identity` this process's, groups first; false with errno set. Async-signal-safe: for a
// child between fork() and its end.
bool take_identity(const Identity& identity);

// The address of the Unix-domain socket `name` and its length: a path, or where the system has
// them an abstract name ('@' first). False with errno set when it cannot be one.
bool unix_address(const std::string& name, sockaddr_un& address, socklen_t& length);

// recvmsg() whose received descriptors are close-on-exec: at once where the system can do that,
// right after the call elsewhere.
ssize_t receive_with_descriptors(int socket, msghdr* message);

// Adds the number of the group called `name` to `groups`, where `users` has one and it is not
// there yet.
void add_group_named(const UserDatabase& users, std::string_view name, std::vector<gid_t>& groups);

// send(2) that never raises SIGPIPE when the peer has gone, only EPIPE: with MSG_NOSIGNAL on
// Linux; on macOS the socket says so itself, from its creation (open_socket()).
ssize_t send_without_signal(int socket, const char* data, std::size_t size, int flags);

// Keeps the pages at `block` out of core dumps where the system has that notion (Linux).
void exclude_from_core_dumps(char* block, std::size_t size);

}  // namespace vesk_service::platform
