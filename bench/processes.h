// Processes the benchmarks run and watch: the peer server, the service's secret, CPU pinning and
// the signed GetStatus they are sent. Single-threaded use, except pin_thread(), which any thread
// may call for itself, and round_trip() and RequestSource, one per thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "support/temp_dir.h"
#include "support/trusted_dir.h"

namespace vesk_service::bench {

// Which CPUs a process or thread may run on: CPU 0 alone, or every CPU.
enum class Cpus { First, All };

// Sets the CPUs of `pid` (its main thread, which is all a single-threaded server has).
void pin_process(pid_t pid, Cpus cpus);
// Sets the CPUs of the calling thread.
void pin_thread(Cpus cpus);

// The service's environment for its secret: a file in `dir`, as an installed service has it, so
// that every connection passes the door that checks who connects; where `dir` could not be made,
// the environment variable, and a line on standard error from `program` that says so.
std::map<std::string, std::string> secret_environment(const testing::TrustedDir& dir,
                                                      const char* program);

// One signed GetStatus on a new connection; true when a successful reply frame came back whole.
bool round_trip(const std::string& socket, const std::string& request);
// The two halves of a round trip: the request sent on a new connection (invalid when that
// failed), then its reply read; true when it was a success.
platform::FileDescriptor send_request(const std::string& socket, const std::string& request);
bool read_success(const platform::FileDescriptor& connection);

// The signed GetStatus frame with the id "b", made again once a second, outside any timing.
class RequestSource {
 public:
  const std::string& current();

 private:
  std::uint64_t made_at_ = 0;
  std::string bytes_;
};

// vesk_peer_server on a private socket path, with the tests' secret and its standard error in a
// file of its own; killed and reaped when the object dies.
class PeerServer {
 public:
  // `mode` is "bare", "fair" or "rapidjson"; `wrapper`, when given, is the command line the
  // server runs under (a valgrind tool). Returns once the socket accepts connections.
  explicit PeerServer(const std::string& mode, const std::vector<std::string>& wrapper = {});
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }
  const testing::TempDir& dir() const { return dir_; }

  // Asks the server to end (SIGTERM, which a wrapper sees it die of) and waits for it; false
  // when it had to be killed.
  bool stop();

 private:
  testing::TempDir dir_;
  std::string socket_path_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace vesk_service::bench
