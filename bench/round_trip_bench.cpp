// GetStatus round trips against the built service and, in the same run with the same client,
// against the bare peer server and the fair one (which also checks an HMAC and writes a log
// line, as the service must): a new connection per request, as real clients make them. One
// and two clients, first with servers and clients pinned to CPU 0 (a wake-up across CPUs on a
// virtual machine costs more than the service's own work), then unpinned.
//
//   round_trip_bench [--requests N] [--service PATH] [--secret file|environment]
//     N per client and configuration (default 20000); PATH another build of the service, to set
//     one commit beside another through the same peers; the secret from a file by default.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "processes.h"
#include "report.h"
#include "support/service_process.h"
#include "support/sigpipe.h"
#include "support/trusted_dir.h"

namespace {

using namespace vesk_service;
using bench::Cpus;
using Clock = std::chrono::steady_clock;

// Rounds of each configuration, alternating the servers; the median round is reported.
constexpr int ROUNDS = 3;

struct Outcome {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  long failures = 0;
};

double percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, index)];
}

Outcome run_clients(const std::string& socket, int clients, int requests, Cpus cpus) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(clients));
  const auto started = Clock::now();
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&, client] {
      bench::pin_thread(cpus);
      bench::RequestSource source;
      std::vector<double>& mine = latencies[static_cast<std::size_t>(client)];
      mine.reserve(static_cast<std::size_t>(requests));
      for (int i = 0; i < requests; ++i) {
        const std::string& request = source.current();
        const auto sent = Clock::now();
        if (!bench::round_trip(socket, request)) failures.fetch_add(1);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  Outcome outcome;
  outcome.per_second = static_cast<double>(all.size()) / seconds;
  outcome.p50_us = percentile(all, 0.50);
  outcome.p99_us = percentile(all, 0.99);
  outcome.failures = failures.load();
  return outcome;
}

Outcome median_round(std::vector<Outcome> rounds) {
  std::sort(rounds.begin(), rounds.end(),
            [](const Outcome& a, const Outcome& b) { return a.per_second < b.per_second; });
  Outcome median = rounds[rounds.size() / 2];
  for (const Outcome& round : rounds) median.failures = std::max(median.failures, round.failures);
  return median;
}

}  // namespace

int main(int argc, char** argv) {
  const testing::IgnoreSigpipe ignore;  // a server that hangs up counts as a failure
  int requests = 20000;
  std::string binary = VESK_SERVICE_BINARY;
  bool secret_from_file = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--requests") requests = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--service") binary = argv[i + 1];
    if (std::string(argv[i]) == "--secret") secret_from_file = std::string(argv[i + 1]) == "file";
  }
  const testing::TrustedDir secret_dir;
  const std::map<std::string, std::string> env =
      secret_from_file ? bench::secret_environment(secret_dir, "round_trip_bench")
                       : std::map<std::string, std::string>{};
  testing::ServiceProcess service(binary, {}, env);
  bench::PeerServer baseline("bare");
  bench::PeerServer fair("fair");
  if (!service.wait_for_log("IPC server listening on") || !baseline.ready() || !fair.ready()) {
    std::fputs("round_trip_bench: a server did not start\n", stderr);
    return 1;
  }
  bool all_answered = true;
  for (const Cpus cpus : {Cpus::First, Cpus::All}) {
    bench::pin_process(service.pid(), cpus);
    bench::pin_process(baseline.pid(), cpus);
    bench::pin_process(fair.pid(), cpus);
    const char* placement = cpus == Cpus::First ? "pinned" : "unpinned";
    for (const int clients : {1, 2}) {
      std::vector<Outcome> ours, bare, fair_rounds;
      for (int round = 0; round < ROUNDS; ++round) {
        bare.push_back(run_clients(baseline.socket_path(), clients, requests, cpus));
        fair_rounds.push_back(run_clients(fair.socket_path(), clients, requests, cpus));
        ours.push_back(run_clients(service.socket_path(), clients, requests, cpus));
      }
      const Outcome vesk = median_round(ours);
      const Outcome bare_peer = median_round(bare);
      const Outcome fair_peer = median_round(fair_rounds);
      all_answered =
          all_answered && vesk.failures == 0 && bare_peer.failures == 0 && fair_peer.failures == 0;
      const std::string label = "round trip GetStatus, " + std::to_string(clients) +
                                (clients == 1 ? " client, " : " clients, ") + placement;
      const bool target = clients == 1 && cpus == Cpus::First;
      const auto goal = target ? bench::Goal::AtLeast : bench::Goal::Informative;
      bench::print_row(label + " vs bare server", vesk.per_second, bare_peer.per_second, "req/s",
                       goal, 0.92);
      bench::print_row(label + ", p50", vesk.p50_us, bare_peer.p50_us, "us");
      bench::print_row(label + ", p99", vesk.p99_us, bare_peer.p99_us, "us");
      bench::print_row(label + " vs fair peer", vesk.per_second, fair_peer.per_second, "req/s",
                       goal, 0.93);
      bench::print_row(label + ", p50 vs fair peer", vesk.p50_us, fair_peer.p50_us, "us");
      bench::print_row(label + ", p99 vs fair peer", vesk.p99_us, fair_peer.p99_us, "us");
    }
  }
  if (!all_answered) {
    std::fputs("round_trip_bench: some requests were not answered with success\n", stderr);
    return 1;
  }
  return 0;
}
