/*
 * Process plumbing for the benchmarks. It pins a process or thread to the first CPU or to every
 * online CPU, and chooses how the service gets its secret: a file in a trusted directory, or the
 * environment when that directory could not be made. It sends a prebuilt request over a Unix
 * socket and judges the framed reply by its success field. RequestSource rebuilds its signed
 * GetStatus frame at most once per second. PeerServer spawns the peer binary, optionally behind a
 * wrapper command, with standard error sent to a log file, and waits until its socket accepts;
 * stop() ends it with SIGTERM, and the destructor kills and reaps whatever is left.
 */
#include "processes.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/file_descriptor.h"
#include "protocol/frame.h"
#include "support/framing.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/wait.h"

namespace vesk_service::bench {
namespace {

cpu_set_t cpu_set(Cpus cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // First selects CPU 0 alone. Otherwise CPUs 0 through count−1 are used; with 8 online, that is
  // 0–7.
  const long count = cpus == Cpus::First ? 1 : sysconf(_SC_NPROCESSORS_ONLN);
  for (long cpu = 0; cpu < count; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
  return set;
}

}  // namespace

void pin_process(pid_t pid, Cpus cpus) {
  cpu_set_t set = cpu_set(cpus);
  sched_setaffinity(pid, sizeof set, &set);
}

// A pid of 0 makes sched_setaffinity apply to the calling thread.
void pin_thread(Cpus cpus) { pin_process(0, cpus); }

std::map<std::string, std::string> secret_environment(const testing::TrustedDir& dir,
                                                      const char* program) {
  if (!dir.made()) {
    std::fprintf(stderr, "%s: secret from the environment: %s\n", program, dir.reason().c_str());
    // Falls back to the environment and says why on stderr.
    return {{"VESK_SERVICE_SECRET", testing::TEST_SECRET}};
  }
  // The env variable is set to testing::UNSET, and the secret goes into a file owned by the
  // effective uid, whose path is passed in VESK_SERVICE_SECRET_FILE.
  return {{"VESK_SERVICE_SECRET", testing::UNSET},
          {"VESK_SERVICE_SECRET_FILE",
           dir.write_secret("shared-secret", testing::TEST_SECRET, ::geteuid())}};
}

platform::FileDescriptor send_request(const std::string& socket, const std::string& request) {
  platform::FileDescriptor connection = testing::connect_unix(socket);
  if (connection.valid() && !platform::write_all(connection.get(), request).ok()) {
    // A failed write leaves an invalid descriptor, so read_success and round_trip report false.
    connection.reset();
  }
  return connection;
}

bool read_success(const platform::FileDescriptor& connection) {
  if (!connection.valid()) return false;
  Result<std::string> reply = protocol::read_frame(protocol::Connection{connection.get()});
  // Success means a frame was read and contains the literal "success":true.
  return reply.ok() && reply.value().find("\"success\":true") != std::string::npos;
}

bool round_trip(const std::string& socket, const std::string& request) {
  return read_success(send_request(socket, request));
}

const std::string& RequestSource::current() {
  const std::uint64_t now = testing::now_seconds();
  // Within one second the same bytes are reused, so signing costs at most one request per second.
  if (now != made_at_) {
    made_at_ = now;
    bytes_ = testing::frame(testing::signed_request("b", now, "GetStatus"));
  }
  return bytes_;
}

PeerServer::PeerServer(const std::string& mode, const std::vector<std::string>& wrapper)
    : socket_path_(dir_.file("peer.sock")) {
  std::vector<std::string> arguments = wrapper;
  // Wrapper words come first, so argv[0] is the wrapper when there is one. posix_spawn does not
  // search PATH, so argv[0] must be a path.
  arguments.insert(arguments.end(), {VESK_PEER_SERVER, socket_path_, mode});
  std::vector<char*> argv = testing::c_strings(arguments);
  std::vector<std::string> environment = {
      std::string("VESK_SERVICE_SECRET=") + testing::TEST_SECRET, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp = testing::c_strings(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stderr, where fair mode logs, goes to a truncated log file in the temporary
  // directory.
  posix_spawn_file_actions_addopen(&actions, 2, dir_.file("peer.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // A pid of -1 makes stop() return false and the destructor do nothing.
    pid_ = -1;
    return;
  }
  // The server sees an empty request and goes on. Under a wrapper it starts slowly.
  ready_ = testing::wait_until([this] { return testing::connect_unix(socket_path_).valid(); },
                               std::chrono::seconds(wrapper.empty() ? 10 : 120));
}

bool PeerServer::stop() {
  if (pid_ <= 0) return false;
  kill(pid_, SIGTERM);
  int status = 0;
  // Polls for up to 120 s. On false, pid_ is kept, so the destructor still sends SIGKILL.
  const bool ended = testing::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                         std::chrono::seconds(120));
  if (ended) pid_ = -1;
  return ended;
}

PeerServer::~PeerServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Reaps the child, retrying only when waitpid is interrupted by a signal.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace vesk_service::bench
