/*
 * Opens a file with another user's rights through a short-lived child. open_file_as makes a socket
 * pair and forks; the child takes the identity, opens the path and sends back one Answer, with the
 * descriptor attached as SCM_RIGHTS when the open worked. The parent waits up to the limit for
 * that message, then hands the child to ChildReaper::end, which kills it and reaps it only if it
 * is already gone. Children still running stay in kept_, under mutex_, with kept_count_ mirroring
 * its size so that reap() can skip the lock when none are kept.
 */
#include "platform/open_as.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/platform.h"
#include "platform/posix.h"
#include "platform/user_database.h"

namespace vesk_service::platform {
namespace {

// What the child sends: a descriptor with the byte 0, or no descriptor and its errno.
struct Answer {
  // 0 when a descriptor travels with the message, else the child's errno.
  int error = 0;
};

// The child's whole life, async-signal-safe calls only: take the identity, open, answer, end.
[[noreturn]] void open_in_child(const Identity& identity, const char* path, int flags, mode_t mode,
                                int answer) {
  Answer sent;
  int opened = -1;
  if (!take_identity(identity)) {
    sent.error = errno;
  } else {
    opened = ::open(path, flags | O_CLOEXEC, mode);
    if (opened < 0) sent.error = errno;
  }
  iovec part{&sent, sizeof sent};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // Control data is attached only on success, so a failed open sends the bare Answer.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (opened >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &opened, sizeof opened);
  }
  const ssize_t count = ::sendmsg(answer, &message, 0);
  ::_exit(count == sizeof sent ? 0 : 1);
}

// The child's answer within `limit`: the descriptor, or invalid with errno set.
FileDescriptor receive_answer(int answer, std::chrono::milliseconds limit) {
  pollfd ready{answer, POLLIN, 0};
  int waited = 0;
  // Each retry after EINTR waits the whole limit again; 0 means the limit ran out, so errno
  // becomes ETIMEDOUT.
  do {
    waited = ::poll(&ready, 1, static_cast<int>(limit.count()));
  } while (waited < 0 && errno == EINTR);
  if (waited == 0) errno = ETIMEDOUT;
  if (waited <= 0) return FileDescriptor();
  Answer received;
  iovec part{&received, sizeof received};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t count = 0;
  do {
    // receive_with_descriptors also marks any received descriptor close-on-exec.
    count = receive_with_descriptors(answer, &message);
  } while (count < 0 && errno == EINTR);
  FileDescriptor descriptor;
  // The descriptor is wrapped before the length check, so one that arrives with a short message is
  // still closed on return.
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
      descriptor = FileDescriptor(fd);
    }
  }
  // A count of 0 means the child ended without answering (its end is closed), reported as EPROTO.
  if (count != sizeof received) {
    errno = count < 0 ? errno : EPROTO;
    return FileDescriptor();
  }
  // An Answer with error 0 but no descriptor is also reported as EPROTO.
  if (!descriptor.valid()) errno = received.error != 0 ? received.error : EPROTO;
  return descriptor;
}

}  // namespace

ChildReaper::ChildReaper() : ChildReaper(::waitpid) {}

ChildReaper::ChildReaper(Wait wait) : wait_(std::move(wait)) {}

void ChildReaper::end(pid_t child) {
  // Not reaped yet, the pid cannot have gone to another process.
  ::kill(child, SIGKILL);
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept first, so reap_kept() removes it at once if the kill has already ended it.
  kept_.push_back(child);
  reap_kept();
}

void ChildReaper::reap_now() {
  std::lock_guard<std::mutex> lock(mutex_);
  reap_kept();
}

void ChildReaper::reap_kept() {
  std::erase_if(kept_, [this](pid_t kept) {
    int status = 0;
    pid_t done = 0;
    do {
      // WNOHANG: 0 means still running and kept; a pid or a failure other than EINTR drops the
      // entry.
      done = wait_(kept, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    // Gone, or no child of ours at all (ECHILD): nothing is left to reap.
    return done != 0;
  });
  // The release store, made under mutex_, pairs with the acquire load in reap().
  kept_count_.store(kept_.size(), std::memory_order_release);
}

std::size_t ChildReaper::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

Identity identity_of(uid_t uid, gid_t gid) {
  Identity identity{uid, gid, {}};
  if (const std::optional<UserRecord> user = system_user_database().user(uid)) {
    // Without an entry, groups stays empty, and setgroups() in the child then leaves no
    // supplementary groups.
    identity.groups = groups_of(user->name.c_str(), gid);
  }
  return identity;
}

FileDescriptor open_file_as(const Identity& identity, const std::string& path, int flags,
                            mode_t mode, ChildReaper& reaper, std::chrono::milliseconds limit) {
  // c_str() would end the path at an embedded NUL and open some other path.
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return FileDescriptor();
  }
  Result<ConnectedPair> pair = open_socket_pair();
  if (!pair.ok()) return FileDescriptor();
  FileDescriptor& ours = pair.value().first;
  FileDescriptor& theirs = pair.value().second;
  const pid_t child = ::fork();
  if (child == 0) open_in_child(identity, path.c_str(), flags, mode, theirs.get());
  if (child < 0) return FileDescriptor();
  // Closing our copy of the child's end lets the read see end of file when the child dies
  // silently, instead of waiting out the limit.
  theirs.reset();
  FileDescriptor opened = receive_answer(ours.get(), limit);
  // kill() and waitpid() in end() may overwrite errno.
  const int error = errno;
  reaper.end(child);
  errno = error;
  return opened;
}

}  // namespace vesk_service::platform
