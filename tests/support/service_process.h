// Runs the built service binary on a private socket path, with its standard error in a file,
// and talks to it over that socket. The service runs in a process group of its own, which the
// cores it starts share: the group is killed once the service is reaped (at the latest when the
// object dies), and a watcher kills it should the test die first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "support/process_group_watch.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace vesk_service::testing {

// Connects to a Unix-domain socket; invalid when nothing listens there.
platform::FileDescriptor connect_unix(const std::string& path);

// A socket of the test's own listening at `path`, as a server the code under test talks to.
platform::FileDescriptor listen_unix(const std::string& path);

// Sends `bytes`, closes the sending direction, then reads until the peer closes (or `limit`
// passes) and returns what came; "<no connection>" when nothing listens at `socket_path`.
std::string send_and_read(const std::string& socket_path, const std::string& bytes,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

// The argument or environment vector exec() takes: pointers into `strings`, then nullptr.
std::vector<char*> c_strings(std::vector<std::string>& strings);

struct ProgramOutcome {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs a program to its end with the given environment and standard input, capturing both
// output streams.
ProgramOutcome run_program(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& input = "");

// An `extra_env` value that removes the variable instead of setting it.
inline constexpr const char* UNSET = "\x01unset";

class ServiceProcess {
 public:
  // Starts `binary` with `args`. The environment holds only what the test decides: the socket
  // path, the lock's folder (dir(), so that no test leaves a file under /run), plain logs at info
  // level, the tests' secret, a PATH whose first directory holds a recording stand-in for `pkill`
  // (so no start ever signals the machine's processes), plus `extra_env` (which may override
  // these).
  ServiceProcess(const std::string& binary, const std::vector<std::string>& args = {},
                 const std::map<std::string, std::string>& extra_env = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  const TempDir& dir() const { return dir_; }
  // The stand-ins first on the default PATH.
  const StandIns& stand_ins() const { return stand_ins_; }
  pid_t pid() const { return pid_; }

  // Log lines with their timestamps cut off: "INFO  vesk_service] vesk-service ...".
  std::vector<std::string> log_lines() const;
  std::string raw_log() const;

  // Waits until a log line contains `text`; false at the deadline.
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until `count` log lines exist.
  bool wait_for_lines(size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Waits for the process to end; returns its wait status, or nothing at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();

 private:
  // Once the service is reaped: kills what is left of its group and releases the watcher.
  void end_group();

  TempDir dir_;
  StandIns stand_ins_{{"pkill"}};
  std::string socket_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<ProcessGroupWatch> watch_;  // of the group pid_ leads
};

}  // namespace vesk_service::testing
