// StartClash latency through the built service with the tests' fake core, beside the sum of
// the parts a start cannot avoid, each timed on its own in the same run with bare system calls:
// the configuration test (spawn and wait), pkill, the 50 ms port wait with its one probe and
// the spawn of the core; for a restart also kill, the first 100 ms probe sleep and ps.
// A recording stand-in answers for pkill: it comes first on the service's search path, so no
// process outside the benchmark is ever signalled.
//
//   start_bench [--runs N]   (default 10)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "report.h"
#include "support/core_sandbox.h"
#include "support/framing.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/stand_ins.h"
#include "support/tcp_listener.h"

extern char** environ;

namespace {

using namespace vesk_service;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

// Where the service and the parts find kill and ps; the stand-in directory goes first.
constexpr const char* SYSTEM_PATH = "/usr/bin:/bin";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double time_ms(const std::function<void()>& part) {
  const auto started = Clock::now();
  part();
  return Milliseconds(Clock::now() - started).count();
}

std::string find_program(const std::string& name) {
  std::string path(SYSTEM_PATH);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find(':', start), path.size());
    std::string candidate = path.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

void wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Children start with every signal at its default, as the service starts them: run from a
// shell's background job, this program ignores SIGINT, and a core that inherited that would not
// end on it.
class DefaultSignals {
 public:
  DefaultSignals() {
    posix_spawnattr_init(&attributes_);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultSignals() { posix_spawnattr_destroy(&attributes_); }
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Spawns `argv` with standard input from the null device and the two outputs as chosen.
enum class Output { NullDevice, Capture };
pid_t spawn(const std::string& path, std::vector<std::string> argv, Output output,
            int* capture_fd = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int fds[2] = {-1, -1};
  if (output == Output::Capture && pipe2(fds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> pointers = testing::c_strings(argv);
  pid_t pid = -1;
  const DefaultSignals signals;
  if (posix_spawn(&pid, path.c_str(), &actions, signals.get(), pointers.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) close(fds[1]);
  if (capture_fd != nullptr) {
    *capture_fd = fds[0];
  } else if (fds[0] >= 0) {
    close(fds[0]);
  }
  return pid;
}

// The configuration test: spawn, read its output to the end, reap.
void config_test(const std::string& bin, const std::string& config) {
  int output = -1;
  pid_t pid = spawn(bin, {bin, "-d", config, "-t"}, Output::Capture, &output);
  char buffer[4096];
  while (read(output, buffer, sizeof buffer) > 0) {
  }
  close(output);
  wait_child(pid);
}

void run_and_wait(const std::string& path, std::vector<std::string> argv) {
  wait_child(spawn(path, std::move(argv), Output::NullDevice));
}

// The port wait when the port is free: one 50 ms sleep, then one refused probe.
void port_wait(std::uint16_t port) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  (void)connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  close(fd);
}

// The core's spawn, output into its log file; returns the pid, left running.
pid_t spawn_core(const std::string& bin, const std::string& config, const std::string& log,
                 std::uint16_t port) {
  int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int second = fcntl(file, F_DUPFD_CLOEXEC, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, file, 1);
  posix_spawn_file_actions_adddup2(&actions, second, 2);
  std::string controller = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> argv = {bin, "-d", config, "-ext-ctl", controller};
  std::vector<char*> pointers = testing::c_strings(argv);
  pid_t pid = -1;
  const DefaultSignals signals;
  if (posix_spawn(&pid, bin.c_str(), &actions, signals.get(), pointers.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(file);
  close(second);
  return pid;
}

class StartBench {
 public:
  StartBench()
      : service_(VESK_SERVICE_BINARY, {},
                 {{"VESK_SERVICE_SECRET", testing::TEST_SECRET},
                  {"PATH", stand_ins_.search_path(SYSTEM_PATH)}}) {}

  bool ready() { return service_.wait_for_log("IPC server listening on"); }

  // A new configuration directory; its core gets a free controller port.
  std::string next_config() { return "config-" + std::to_string(++configs_); }

  std::string payload(const std::string& config) {
    return "{\"bin_path\":\"" + sandbox_.bin_path() + "\",\"config_dir\":\"" +
           sandbox_.config_dir(config) +
           "\",\"controller\":\"127.0.0.1:" + std::to_string(testing::free_port()) +
           "\",\"log_file\":\"" + sandbox_.dir().file(config + ".log") + "\"}";
  }

  // Request to reply; false in `ok` when the reply was not a success.
  double timed_request(const std::string& command, const std::string& body, bool& ok) {
    std::string request =
        testing::frame(testing::signed_request("s", testing::now_seconds(), command, body));
    std::string reply;
    const double ms =
        time_ms([&] { reply = testing::send_and_read(service_.socket_path(), request); });
    ok = ok && reply.find("\"success\":true") != std::string::npos;
    return ms;
  }

  // StartClash with no core running; the core is stopped again outside the timing.
  double start_from_nothing(bool& ok) {
    std::string config = next_config();
    const double ms = timed_request("StartClash", payload(config), ok);
    ok = ok && sandbox_.wait_ready(config).has_value();
    timed_request("StopClash", "null", ok);
    return ms;
  }

  // StartClash while a core runs that ends at once on SIGINT (the fake core's default).
  std::vector<double> restarts(int runs, bool& ok) {
    std::string config = next_config();
    timed_request("StartClash", payload(config), ok);
    ok = ok && sandbox_.wait_ready(config).has_value();
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      config = next_config();
      times.push_back(timed_request("StartClash", payload(config), ok));
      ok = ok && sandbox_.wait_ready(config).has_value();
    }
    timed_request("StopClash", "null", ok);
    return times;
  }

  // The parts, each timed on its own.
  struct Parts {
    std::vector<double> config_test, pkill, port_wait, spawn, kill, probe_sleep, ps;
  };
  void time_parts(Parts& parts) {
    const std::string bin = sandbox_.bin_path();
    std::string config = next_config();
    std::string directory = sandbox_.config_dir(config);
    parts.config_test.push_back(time_ms([&] { config_test(bin, directory); }));
    // The stand-in, as the service runs it; the pattern names nothing that runs.
    const std::string pkill = stand_ins_.directory() + "/pkill";
    parts.pkill.push_back(time_ms([&] { run_and_wait(pkill, {"pkill", "-f", "vesk-bench"}); }));
    const std::uint16_t port = testing::free_port();
    parts.port_wait.push_back(time_ms([&] { port_wait(port); }));
    pid_t core = -1;
    parts.spawn.push_back(time_ms(
        [&] { core = spawn_core(bin, directory, sandbox_.dir().file(config + ".log"), port); }));
    (void)sandbox_.wait_ready(config);
    // A restart also signals the old core, sleeps once and asks ps about it.
    const std::string pid = std::to_string(core);
    parts.kill.push_back(time_ms([&] { run_and_wait(find_program("kill"), {"kill", "-2", pid}); }));
    wait_child(core);
    parts.probe_sleep.push_back(
        time_ms([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }));
    parts.ps.push_back(time_ms([&] { run_and_wait(find_program("ps"), {"ps", "-p", pid}); }));
  }

 private:
  testing::CoreSandbox sandbox_;
  testing::StandIns stand_ins_{{"pkill"}};
  testing::ServiceProcess service_;
  int configs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  }
  StartBench bench;
  if (!bench.ready()) {
    std::fputs("start_bench: the service did not start\n", stderr);
    return 1;
  }
  bool ok = true;
  std::vector<double> starts;
  StartBench::Parts parts;
  // Starts and parts alternate, so that both see the same machine.
  for (int run = 0; run < runs; ++run) {
    starts.push_back(bench.start_from_nothing(ok));
    bench.time_parts(parts);
  }
  std::vector<double> restarts = bench.restarts(runs, ok);
  if (!ok) {
    std::fputs("start_bench: a request did not succeed\n", stderr);
    return 1;
  }
  const double start_parts = median(parts.config_test) + median(parts.pkill) +
                             median(parts.port_wait) + median(parts.spawn);
  const double restart_parts =
      start_parts + median(parts.kill) + median(parts.probe_sleep) + median(parts.ps);
  bench::print_row("StartClash, no core running vs sum of parts", median(starts), start_parts, "ms",
                   bench::Goal::AtMost, 1.15);
  bench::print_row("StartClash, restart vs sum of parts", median(restarts), restart_parts, "ms",
                   bench::Goal::AtMost, 1.15);
  bench::print_figure("  part: configuration test, spawn and wait", median(parts.config_test),
                      "ms");
  bench::print_figure("  part: pkill (recording stand-in)", median(parts.pkill), "ms");
  bench::print_figure("  part: 50 ms port wait and one probe", median(parts.port_wait), "ms");
  bench::print_figure("  part: spawn of the core", median(parts.spawn), "ms");
  bench::print_figure("  part: kill -2", median(parts.kill), "ms");
  bench::print_figure("  part: first 100 ms probe sleep", median(parts.probe_sleep), "ms");
  bench::print_figure("  part: ps -p", median(parts.ps), "ms");
  return 0;
}
