/*
 * Starts programs for end-to-end tests and talks to sockets on their behalf. run_program spawns a
 * binary with files as its standard streams, waits for it to end, and reads back what it wrote.
 * ServiceProcess spawns the service in a process group of its own, with an environment built here,
 * and then lets a test read its log, wait for it to exit, or ask whether it still runs. Each path
 * that reaps the service (wait_exit, running, and the destructor) calls end_group afterwards,
 * which kills whatever is left of the group and drops the watcher. connect_unix, listen_unix and
 * send_and_read are the socket helpers tests use against the service or in its place.
 */
#include "support/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"
#include "protocol/socket.h"
#include "support/log_lines.h"
#include "support/require.h"
#include "support/signing.h"
#include "support/wait.h"

namespace vesk_service::testing {
namespace {

using Clock = std::chrono::steady_clock;

// In a coverage build, where each program writes its profile: the environment says where.
std::map<std::string, std::string> with_profile(std::map<std::string, std::string> env) {
  // Copied only when the test itself runs with the variable set. emplace never overwrites, so a
  // caller's own LLVM_PROFILE_FILE entry wins.
  const char* profile = std::getenv("LLVM_PROFILE_FILE");
  if (profile != nullptr) env.emplace("LLVM_PROFILE_FILE", profile);
  return env;
}

// Builds the "NAME=value" entries in the map's name order; for example, {"PATH": "/bin"} gives
// "PATH=/bin".
std::vector<std::string> environment_strings(const std::map<std::string, std::string>& env) {
  std::vector<std::string> strings;
  strings.reserve(env.size());
  for (const auto& [name, value] : env)
    strings.push_back(std::string(name).append("=").append(value));
  return strings;
}

}  // namespace

// The pointers aim into `strings` itself, so they dangle once that vector is resized or destroyed;
// the extra slot reserved is for the closing nullptr.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& entry : strings) result.push_back(entry.data());
  result.push_back(nullptr);
  return result;
}

ProgramOutcome run_program(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& input) {
  // Standard input comes from a file written in advance rather than a pipe, so a large `input` can
  // never block against a child that is not reading. Output goes to files that are read only after
  // the child ends.
  TempDir dir;
  dir.write_file("in", input);
  std::vector<std::string> argv_strings = {binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<std::string> env_strings = environment_strings(with_profile(env));
  std::vector<char*> envp = c_strings(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, dir.file("in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, dir.file("out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, dir.file("err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ProgramOutcome outcome;
  // If the spawn fails, exit_code stays -1, and out and err come back empty because the child
  // never created the files.
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    // Retries the wait when a signal interrupts it, so a stray signal does not leave the child
    // unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal leaves exit_code at -1.
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = dir.read_file("out");
  outcome.err = dir.read_file("err");
  return outcome;
}

platform::FileDescriptor connect_unix(const std::string& path) {
  Result<platform::FileDescriptor> socket = protocol::connect_to_socket(path);
  // The failure's details are dropped; callers only test valid().
  return socket.ok() ? std::move(socket).value() : platform::FileDescriptor();
}

platform::FileDescriptor listen_unix(const std::string& path) {
  platform::FileDescriptor listener = platform::open_socket(AF_UNIX, SOCK_STREAM);
  Result<sockaddr_un> address = protocol::socket_address(path);
  // Any failed step (open, address, bind, or listen with a backlog of 4) fails the one require
  // with this message.
  require(listener.valid() && address.ok() &&
              ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                     sizeof address.value()) == 0 &&
              ::listen(listener.get(), 4) == 0,
          "a listening socket of the test's own");
  return listener;
}

std::string send_and_read(const std::string& socket_path, const std::string& bytes,
                          std::chrono::milliseconds limit) {
  const platform::FileDescriptor socket = connect_unix(socket_path);
  if (!socket.valid()) return "<no connection>";
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE. A failed send
    // stops sending, but whatever the peer already replied is still read.
    ssize_t n = send(socket.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // The client has nothing more to say; a service waiting for more sees the end of the stream.
  shutdown(socket.get(), SHUT_WR);
  std::string reply;
  auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (true) {
    // The remaining time is recomputed on each round, so `limit` bounds the whole read and not
    // each read; for example, with a 30 s limit and 10 s already spent on earlier chunks, poll
    // gets 20000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd entry{socket.get(), POLLIN, 0};
    // Both a timeout and a poll error end the read; a read of 0 then means the peer closed its
    // side.
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(socket.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

ServiceProcess::ServiceProcess(const std::string& binary, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& extra_env)
    : socket_path_(dir_.file("service.sock")) {
  std::map<std::string, std::string> env = {
      {"VESK_SERVICE_SOCKET", socket_path_},
      // The lock in the test's own folder, never under /run.
      {"VESK_SERVICE_LOCK_DIR", dir_.path()},
      {"VESK_LOG", "info"},
      {"VESK_LOG_STYLE", "never"},
      {"VESK_SERVICE_SECRET", TEST_SECRET},
      {"PATH", stand_ins_.search_path("/usr/bin:/bin")},
  };
  // Each extra entry overrides a default, or removes it when it is UNSET; for example,
  // {"VESK_LOG", UNSET} leaves VESK_LOG out entirely.
  for (const auto& [name, value] : extra_env) {
    if (value == UNSET) {
      env.erase(name);
    } else {
      env[name] = value;
    }
  }
  std::vector<std::string> env_strings = environment_strings(with_profile(env));
  std::vector<char*> envp = c_strings(env_strings);
  std::vector<std::string> argv_strings = {binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = c_strings(argv_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard error goes to service.log, which raw_log and the wait helpers read; standard output
  // is kept apart in stdout.log.
  std::string log_path = dir_.file("service.log");
  posix_spawn_file_actions_addopen(&actions, 1, dir_.file("stdout.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, which the cores it starts join: the watcher ends them all together.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // A group id of 0 makes the child lead a new group whose id equals its pid, which is why
  // kill(-pid_) reaches the whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  if (posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
    // With pid_ at -1 no watcher is made, and wait_exit, running and the destructor all return
    // early.
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ > 0) watch_.emplace(pid_);
}

ServiceProcess::~ServiceProcess() {
  // A service that was already reaped had its group ended by whichever call reaped it.
  if (pid_ <= 0 || reaped_) return;
  // Asked to end first, as a service manager would (a coverage build writes its profile then);
  // killed when it does not.
  kill(pid_, SIGTERM);
  // On success, wait_exit has already reaped the service and ended its group.
  if (wait_exit(std::chrono::seconds(5))) return;
  kill(pid_, SIGKILL);
  int status;
  // After SIGKILL this blocking wait is bound to return; it is retried only when a signal
  // interrupts it.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  end_group();
}

void ServiceProcess::end_group() {
  // Whatever of the group outlived the service (a core it left running) ends with it. Signalled
  // right after the reaping, while what is left still holds the group's id, so that the id
  // cannot yet be anybody else's.
  kill(-pid_, SIGKILL);
  watch_.reset();
}

std::string ServiceProcess::raw_log() const { return dir_.read_file("service.log"); }

std::vector<std::string> ServiceProcess::log_lines() const {
  return lines_without_timestamps(raw_log());
}

bool ServiceProcess::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  // Re-reads the whole log on every check, so text written at any point before the deadline is
  // found.
  return wait_until([&] { return raw_log().find(text) != std::string::npos; }, limit);
}

bool ServiceProcess::wait_for_lines(size_t count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return log_lines().size() >= count; }, limit);
}

// Returns the raw wait status, for WIFEXITED and its kin to decode. Setting reaped_ keeps the
// destructor from signalling a pid that is no longer this child.
std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  bool ended = wait_until(
      [&] {
        // WNOHANG makes waitpid return 0 while the child still runs, so wait_until keeps polling.
        pid_t done = waitpid(pid_, &status, WNOHANG);
        return done == pid_;
      },
      limit);
  if (!ended) return std::nullopt;
  reaped_ = true;
  end_group();
  return status;
}

bool ServiceProcess::running() {
  if (reaped_ || pid_ <= 0) return false;
  int status;
  // Asking also reaps: a service found to have ended is collected here, and its group is ended.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    end_group();
    return false;
  }
  return true;
}

}  // namespace vesk_service::testing
