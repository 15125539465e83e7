// `vesk-ctl signing-form` of a 10 MiB request as a whole process, beside a RapidJSON program
// that parses and writes the same file: CPU time, page faults and peak memory growth, from the
// kernel's own accounting of each child (wait4). Both run pinned to the last CPU, alternately,
// several times; the medians are printed. Growth is the peak resident size over that of the
// same program on the small request, so that what the program and its libraries take anyway
// does not count.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "corpus.h"
#include "report.h"
#include "support/temp_dir.h"

namespace {

using namespace vesk_service;

constexpr int RUNS = 7;

struct Cost {
  double cpu_ms = 0;
  double faults = 0;
  double peak_kib = 0;
};

// A program and the arguments before the file it is given.
struct Command {
  const char* program;
  const char* argument;  // or nullptr
};

// Runs the command on `file` with its output discarded; false when it failed.
bool run_once(const Command& command, const std::string& file, Cost& cost) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1, &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);
    std::FILE* null = std::freopen("/dev/null", "w", stdout);
    if (null == nullptr) _exit(3);
    if (command.argument != nullptr) {
      execl(command.program, command.program, command.argument, file.c_str(),
            static_cast<char*>(nullptr));
    } else {
      execl(command.program, command.program, file.c_str(), static_cast<char*>(nullptr));
    }
    _exit(4);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return false;
  }
  const auto ms = [](timeval t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  cost.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  cost.faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
  cost.peak_kib = static_cast<double>(usage.ru_maxrss);
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Medians {
  double cpu_ms = 0;
  double faults = 0;
  double peak_kib = 0;
};

bool measure(const Command& command, const std::string& file, Medians& out) {
  std::vector<double> cpu;
  std::vector<double> faults;
  std::vector<double> peak;
  for (int i = 0; i < RUNS; ++i) {
    Cost cost;
    if (!run_once(command, file, cost)) return false;
    cpu.push_back(cost.cpu_ms);
    faults.push_back(cost.faults);
    peak.push_back(cost.peak_kib);
  }
  out = Medians{median(cpu), median(faults), median(peak)};
  return true;
}

// A request body as a client sends it, with the corpus as its payload.
std::string body_with_payload(const std::string& payload) {
  return R"({"id":"3f9a1c2e-7b4d-4e8a-9c61-2d5f8e0a7b13","timestamp":1738311302,)"
         R"("command":"StartClash","payload":)" +
         payload + R"(,"signature":")" + std::string(64, '0') + R"("})";
}

std::string write_file(const testing::TempDir& dir, const std::string& name,
                       const std::string& bytes) {
  dir.write_file(name, bytes);
  return dir.file(name);
}

constexpr Command VESK{VESK_CTL_BINARY, "signing-form"};
constexpr Command PEER{VESK_RAPIDJSON_SIGNING_FORM, nullptr};

}  // namespace

int main() {
  const testing::TempDir dir;
  const std::string small = write_file(dir, "small.json", bench::load_corpus(bench::SMALL_CORPUS));
  Medians vesk_small;
  Medians peer_small;
  if (!measure(VESK, small, vesk_small) || !measure(PEER, small, peer_small)) {
    std::fputs("process_bench: a program failed on the small request\n", stderr);
    return 1;
  }
  for (std::string_view name : bench::LARGE_CORPORA) {
    const std::string corpus = bench::load_corpus(name);
    if (corpus.empty()) return 1;
    const std::string file =
        write_file(dir, std::string(name) + ".json", body_with_payload(corpus));
    Medians vesk;
    Medians peer;
    if (!measure(VESK, file, vesk) || !measure(PEER, file, peer)) {
      std::fprintf(stderr, "process_bench: a program failed on %s\n", file.c_str());
      return 1;
    }
    const std::string label = "signing-form process, 10 MiB " + std::string(name) + ": ";
    bench::print_row(label + "CPU", vesk.cpu_ms, peer.cpu_ms, "ms", bench::Goal::AtMost, 1.0);
    bench::print_row(label + "page faults", vesk.faults, peer.faults, "faults");
    bench::print_row(label + "peak growth", (vesk.peak_kib - vesk_small.peak_kib) / 1024,
                     (peer.peak_kib - peer_small.peak_kib) / 1024, "MiB", bench::Goal::AtMost, 1.0);
  }
  return 0;
}
