#include "support/process_group_watch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"

namespace vesk_service::testing {

ProcessGroupWatch::ProcessGroupWatch(pid_t group) {
  if (group <= 1) return;
  // A socket pair rather than a pipe, so that telling a watcher that is already gone raises no
  // SIGPIPE in the test.
  Result<platform::ConnectedPair> pair = platform::open_socket_pair();
  if (!pair.ok()) return;
  std::string program = VESK_GROUP_WATCHER;
  std::string group_text = std::to_string(group);
  char* argv[] = {program.data(), group_text.data(), nullptr};
  char* envp[] = {nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2() leaves the copy open across exec: the watcher's standard input is its one end.
  posix_spawn_file_actions_adddup2(&actions, pair.value().second.get(), 0);
  // Nothing of the test's output is held open by a watcher that outlives the test.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own: a kill of the test's group must leave the watcher to do its work.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t watcher = -1;
  if (posix_spawn(&watcher, program.c_str(), &actions, &attributes, argv, envp) == 0) {
    watcher_ = watcher;
    to_watcher_ = std::move(pair.value().first);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

ProcessGroupWatch::~ProcessGroupWatch() { release(); }

void ProcessGroupWatch::release() {
  if (watcher_ <= 0) return;
  const char done = 'd';
  (void)!::send(to_watcher_.get(), &done, 1, MSG_NOSIGNAL);
  to_watcher_.reset();
  int status = 0;
  while (::waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
  }
  watcher_ = -1;
}

}  // namespace vesk_service::testing
