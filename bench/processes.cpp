#include "processes.h"

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/service_process.h"
#include "support/wait.h"

extern char** environ;

namespace vesk_service::bench {
namespace {

cpu_set_t cpu_set(Cpus cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const long count = cpus == Cpus::First ? 1 : sysconf(_SC_NPROCESSORS_ONLN);
  for (long cpu = 0; cpu < count; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
  return set;
}

}  // namespace

void pin_process(pid_t pid, Cpus cpus) {
  cpu_set_t set = cpu_set(cpus);
  sched_setaffinity(pid, sizeof set, &set);
}

void pin_thread(Cpus cpus) { pin_process(0, cpus); }

PeerServer::PeerServer(const std::string& mode) : socket_path_(dir_.file("peer.sock")) {
  std::string program = VESK_PEER_SERVER;
  char* argv[] = {program.data(), socket_path_.data(), const_cast<char*>(mode.c_str()), nullptr};
  if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    pid_ = -1;
    return;
  }
  ready_ = testing::wait_until([this] {
    // The server sees an empty request and goes on.
    return testing::connect_unix(socket_path_).valid();
  });
}

PeerServer::~PeerServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace vesk_service::bench
