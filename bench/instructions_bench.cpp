// Instructions and first-level instruction-cache misses of one signed GetStatus, counted under
// valgrind, for the release service and beside it the fair peer (peer_server.cpp): unlike times,
// counts do not wobble when other work shares the CPUs. Each server runs under each tool twice,
// for WARM_UP requests and for WARM_UP + MEASURED, and the difference divided by MEASURED leaves
// starting, warming up and stopping out. callgrind's instructions are split by the object they
// run in, the crypto library or any other; cachegrind simulates caches of sizes given on its
// command line, so that the misses do not follow the host's. What explains the misses is printed
// beside them: the code lines (64 bytes) that every request runs, and the most of them that fall
// into one set of the simulated cache, which holds only I1_WAYS of them at a time.
//
//   instructions_bench [--service PATH] [--keep DIR]
//     PATH another build of the service, to set one commit beside another; DIR an existing folder
//     that keeps the tools' outputs, named after the server, the tool and the requests
//     (service-callgrind-2200.out), for callgrind_annotate and cg_annotate.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processes.h"
#include "report.h"
#include "support/service_process.h"
#include "support/sigpipe.h"
#include "support/temp_dir.h"
#include "support/trusted_dir.h"

namespace {

using namespace vesk_service;
using namespace std::chrono_literals;

constexpr int WARM_UP = 200;
constexpr int MEASURED = 2000;
// What one signed GetStatus may cost the service.
constexpr double MOST_INSTRUCTIONS = 6000;  // outside the crypto library
constexpr double MOST_I1_MISSES = 120;

// The simulated first-level instruction cache: 32 KiB of 64-byte lines, 8 to a set.
constexpr std::uint64_t I1_SIZE = 32768;
constexpr std::uint64_t I1_WAYS = 8;
constexpr std::uint64_t LINE_SIZE = 64;
constexpr std::uint64_t I1_SETS = I1_SIZE / I1_WAYS / LINE_SIZE;

enum class Tool { Callgrind, Cachegrind };
enum class Server { Service, FairPeer };

struct Counts {
  double crypto = 0;       // instructions inside the crypto library
  double other = 0;        // every other instruction
  double i1_misses = 0;    // first-level instruction-cache misses, simulated
  double lines = 0;        // code lines run by every request, in every object
  double own_lines = 0;    // those of them in the server's own program
  double most_in_set = 0;  // the most of those lines that share one set of the I1 cache
};

// A code line: the object it lies in, and its address divided by LINE_SIZE. Objects are mapped
// at page boundaries, so a line's set is the same at its address in the file and in memory.
using CodeLine = std::pair<std::string, std::uint64_t>;

// What a callgrind run counted: instructions by object, and by code line.
struct Profile {
  double crypto = 0;
  double other = 0;
  std::map<CodeLine, double> lines;
};

std::string find_valgrind() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/valgrind";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return {};
}

// The command line a server runs under, writing its counts to `out`.
std::vector<std::string> wrapper(const std::string& valgrind, Tool tool, const std::string& out) {
  if (tool == Tool::Callgrind) {
    return {valgrind,
            "--tool=callgrind",
            "--dump-instr=yes",
            "--dump-line=no",
            "--callgrind-out-file=" + out,
            "--log-file=" + out + ".log"};
  }
  const std::string i1 =
      std::to_string(I1_SIZE) + "," + std::to_string(I1_WAYS) + "," + std::to_string(LINE_SIZE);
  return {valgrind,
          "--tool=cachegrind",
          "--cache-sim=yes",
          "--I1=" + i1,
          "--D1=32768,8,64",
          "--LL=8388608,16,64",
          "--cachegrind-out-file=" + out,
          "--log-file=" + out + ".log"};
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The name a callgrind object line gives, "(3) /lib/libcrypto.so.3" or just "(3)" once the
// number has been given a name.
std::string object_name(std::string_view text, std::map<std::string, std::string>& names) {
  if (text.empty() || text[0] != '(') return std::string(text);
  const std::size_t close = text.find(')');
  const std::string number(text.substr(0, close + 1));
  std::string_view name = text.substr(close + 1);
  while (!name.empty() && name[0] == ' ') name.remove_prefix(1);
  if (!name.empty()) names[number] = std::string(name);
  return names[number];
}

bool is_crypto_library(const std::string& object) {
  const std::size_t slash = object.rfind('/');
  return starts_with(std::string_view(object).substr(slash + 1), "libcrypto");
}

// An instruction's address as a cost line gives it: "0x4011a0", or relative to the one before,
// "+3" or "-0x10", or "*" for the same.
std::uint64_t address_at(std::string_view text, std::uint64_t previous) {
  if (text == "*") return previous;
  const char sign = text[0] == '+' || text[0] == '-' ? text[0] : 0;
  if (sign != 0) text.remove_prefix(1);
  const bool hex = starts_with(text, "0x");
  const std::uint64_t number = std::strtoull(std::string(text).c_str(), nullptr, hex ? 16 : 10);
  if (sign == '+') return previous + number;
  if (sign == '-') return previous - number;
  return number;
}

// Sums the instructions each function ran itself by the object it lies in, and by code line. A
// cost line begins with the instruction's address (--dump-instr=yes, --dump-line=no). The cost
// line right after a call line is the call's inclusive cost, which its callee's own lines
// already count; its address still counts as the one before the next.
std::optional<Profile> read_callgrind(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> names;
  Profile profile;
  std::string object;
  bool crypto = false;
  bool call_cost = false;
  std::uint64_t address = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (starts_with(line, "ob=")) {
      object = object_name(std::string_view(line).substr(3), names);
      crypto = is_crypto_library(object);
    } else if (starts_with(line, "cob=")) {
      (void)object_name(std::string_view(line).substr(4), names);
    } else if (starts_with(line, "calls=")) {
      call_cost = true;
    } else if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) != 0 ||
                                 line[0] == '+' || line[0] == '-' || line[0] == '*')) {
      const std::size_t blank = line.find(' ');
      address = address_at(std::string_view(line).substr(0, blank), address);
      if (call_cost) {
        call_cost = false;
        continue;
      }
      if (blank == std::string::npos) continue;
      const double cost = std::strtod(line.c_str() + blank + 1, nullptr);
      (crypto ? profile.crypto : profile.other) += cost;
      profile.lines[{object, address / LINE_SIZE}] += cost;
    }
  }
  return profile;
}

// The simulated first-level instruction-cache misses: the I1mr event of the summary.
std::optional<double> read_cachegrind(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<std::string> events;
  std::string line;
  while (std::getline(in, line)) {
    if (starts_with(line, "events: ")) {
      events.clear();
      std::size_t start = 8;
      while (start < line.size()) {
        const std::size_t blank = std::min(line.find(' ', start), line.size());
        events.push_back(line.substr(start, blank - start));
        start = blank + 1;
      }
    } else if (starts_with(line, "summary: ")) {
      const char* cursor = line.c_str() + 9;
      for (const std::string& event : events) {
        char* end = nullptr;
        const double value = std::strtod(cursor, &end);
        if (event == "I1mr") return value;
        cursor = end;
      }
    }
  }
  return std::nullopt;
}

// Each request is sent before the reply to the one before it is read, so that the server finds
// every request whole when it accepts its connection: how the client is scheduled then changes
// nothing in what the server runs.
bool send_requests(const std::string& socket, int requests) {
  bench::RequestSource source;
  platform::FileDescriptor next = bench::send_request(socket, source.current());
  for (int i = 0; i < requests; ++i) {
    const platform::FileDescriptor current = std::move(next);
    if (i + 1 < requests) next = bench::send_request(socket, source.current());
    if (!bench::read_success(current)) return false;
  }
  return true;
}

struct Setup {
  std::string valgrind;
  std::string service;
  std::map<std::string, std::string> service_env;
  std::string keep;  // where the outputs stay; nowhere when empty
};

// What one run under a tool counted: callgrind's profile, or cachegrind's misses.
struct Run {
  Profile profile;
  double i1_misses = 0;
};

// One run of `server` under `tool`, answering `requests`, with its whole counts.
std::optional<Run> run(const Setup& setup, Server server, Tool tool, int requests) {
  const testing::TempDir dir;
  const std::string name = std::string(server == Server::Service ? "service" : "peer") +
                           (tool == Tool::Callgrind ? "-callgrind-" : "-cachegrind-") +
                           std::to_string(requests) + ".out";
  const std::string out = (setup.keep.empty() ? dir.path() : setup.keep) + "/" + name;
  std::vector<std::string> command = wrapper(setup.valgrind, tool, out);
  bool served = false;
  if (server == Server::Service) {
    command.push_back(setup.service);
    const std::vector<std::string> args(command.begin() + 1, command.end());
    testing::ServiceProcess service(setup.valgrind, args, setup.service_env);
    served = service.wait_for_log("IPC server listening on", 120s) &&
             send_requests(service.socket_path(), requests);
    ::kill(service.pid(), SIGTERM);
    served = service.wait_exit(120s).has_value() && served;
  } else {
    bench::PeerServer peer("fair", command);
    served = peer.ready() && send_requests(peer.socket_path(), requests);
    served = peer.stop() && served;
  }
  if (!served) return std::nullopt;
  Run counted;
  if (tool == Tool::Callgrind) {
    std::optional<Profile> profile = read_callgrind(out);
    if (!profile) return std::nullopt;
    counted.profile = std::move(*profile);
  } else {
    const std::optional<double> misses = read_cachegrind(out);
    if (!misses) return std::nullopt;
    counted.i1_misses = *misses;
  }
  return counted;
}

std::string_view file_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The code lines that every request runs: those whose instructions grew by about one or more a
// request between the two runs. `program` is the server's executable, whose own lines are
// counted apart from the libraries'.
void count_lines(const Profile& short_run, const Profile& long_run, std::string_view program,
                 Counts& counts) {
  std::map<std::uint64_t, int> per_set;
  for (const auto& [line, cost] : long_run.lines) {
    const auto before = short_run.lines.find(line);
    const double grown = cost - (before == short_run.lines.end() ? 0 : before->second);
    if (grown / MEASURED < 0.9) continue;
    ++counts.lines;
    if (file_name(line.first) == file_name(program)) ++counts.own_lines;
    counts.most_in_set = std::max(counts.most_in_set, double(++per_set[line.second % I1_SETS]));
  }
}

// What one request costs `server`: the difference between a run with MEASURED more requests and
// one with the warm-up alone.
std::optional<Counts> per_request(const Setup& setup, Server server) {
  Counts counts;
  for (const Tool tool : {Tool::Callgrind, Tool::Cachegrind}) {
    const std::optional<Run> short_run = run(setup, server, tool, WARM_UP);
    const std::optional<Run> long_run = run(setup, server, tool, WARM_UP + MEASURED);
    if (!short_run || !long_run) return std::nullopt;
    if (tool == Tool::Callgrind) {
      const Profile& before = short_run->profile;
      const Profile& after = long_run->profile;
      counts.crypto = (after.crypto - before.crypto) / MEASURED;
      counts.other = (after.other - before.other) / MEASURED;
      count_lines(before, after, server == Server::Service ? setup.service : VESK_PEER_SERVER,
                  counts);
    } else {
      // A server that misses nothing per request may show a hair below zero: what it does once a
      // second (the time of its log line) falls differently into the two runs.
      counts.i1_misses = std::max(0.0, (long_run->i1_misses - short_run->i1_misses) / MEASURED);
    }
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  const testing::IgnoreSigpipe ignore;  // a server that hangs up counts as a failure
  Setup setup{find_valgrind(), VESK_SERVICE_BINARY, {}, {}};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--service") setup.service = argv[i + 1];
    if (std::string(argv[i]) == "--keep") setup.keep = argv[i + 1];
  }
  if (setup.valgrind.empty()) {
    std::fputs("instructions_bench: valgrind is not on the search path\n", stderr);
    return 2;
  }
  const testing::TrustedDir secret_dir;
  setup.service_env = bench::secret_environment(secret_dir, "instructions_bench");
  const std::optional<Counts> ours = per_request(setup, Server::Service);
  const std::optional<Counts> peer = per_request(setup, Server::FairPeer);
  if (!ours || !peer) {
    std::fputs("instructions_bench: a server under valgrind did not answer every request\n",
               stderr);
    return 1;
  }
  bench::print_count("GetStatus instructions outside the crypto library", ours->other, peer->other,
                     "instr", MOST_INSTRUCTIONS);
  bench::print_row("GetStatus instructions inside the crypto library", ours->crypto, peer->crypto,
                   "instr");
  bench::print_count("GetStatus I1 misses (32 KiB, 8-way, simulated)", ours->i1_misses,
                     peer->i1_misses, "misses", MOST_I1_MISSES);
  // What explains the misses: a set asked to hold more lines than it has ways loses them all,
  // each request, in the order they run.
  bench::print_row("GetStatus code lines run (64 B, every object)", ours->lines, peer->lines,
                   "lines");
  bench::print_row("GetStatus code lines run in the program itself", ours->own_lines,
                   peer->own_lines, "lines");
  bench::print_row("GetStatus most code lines in one I1 set (8 ways)", ours->most_in_set,
                   peer->most_in_set, "lines");
  return 0;
}
