// Processes the benchmarks run and watch: the peer server and CPU pinning. Single-threaded use,
// except pin_thread(), which any thread may call for itself.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

namespace vesk_service::bench {

// Which CPUs a process or thread may run on: CPU 0 alone, or every CPU.
enum class Cpus { First, All };

// Sets the CPUs of `pid` (its main thread, which is all a single-threaded server has).
void pin_process(pid_t pid, Cpus cpus);
// Sets the CPUs of the calling thread.
void pin_thread(Cpus cpus);

// vesk_peer_server on a private socket path; killed and reaped when the object dies.
class PeerServer {
 public:
  // `mode` is "bare" or "rapidjson". Returns once the socket accepts connections.
  explicit PeerServer(const std::string& mode);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  testing::TempDir dir_;
  std::string socket_path_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace vesk_service::bench
