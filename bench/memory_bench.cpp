// Peak resident memory while a 10 MiB request is read, for three payloads: the nested corpus and
// the load test's worst shapes (tiny members, tiny elements). Measured from outside through
// /proc: the service, a peer that only reads the body, and a peer that parses it with RapidJSON,
// each in its own process. Growth is the peak over the resident size just before the request;
// what the service adds over the read-only peer is set against what RapidJSON adds over it. Then
// how close the service comes back to where it started, with nothing but its own release of the
// request's memory (no allocator trimming anywhere).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "corpus.h"
#include "json/reader.h"
#include "json/writer.h"
#include "processes.h"
#include "report.h"
#include "support/framing.h"
#include "support/payloads.h"
#include "support/process_status.h"
#include "support/service_process.h"
#include "support/signing.h"

namespace {

using namespace vesk_service;

struct Figures {
  long before = -1;  // KiB resident before the request
  long peak = -1;    // KiB at the peak while it was handled
  long after = -1;   // KiB resident once it was done
  bool answered = false;
  long growth() const { return peak - before; }
};

// A signed GetStatus request carrying the corpus as its payload, as sent: the signature covers
// the canonical form of the payload, which the service computes from what it reads.
std::string large_request(const std::string& payload) {
  const std::uint64_t now = testing::now_seconds();
  memory::Arena arena;
  const std::string canonical = json::encode_json(json::read_json(payload, arena).value());
  const std::string signature = testing::signature_over(
      testing::canonical_request("m", now, "GetStatus", canonical, ""), testing::TEST_SECRET);
  return testing::canonical_request("m", now, "GetStatus", payload, signature);
}

Figures measure(pid_t pid, const std::string& socket, const std::string& request) {
  // One small request first, so that what every request allocates once is already there.
  (void)testing::send_and_read(
      socket, testing::frame(testing::signed_request("w", testing::now_seconds(), "GetStatus")));
  Figures figures;
  figures.before = testing::status_kib(pid, "VmRSS");
  testing::reset_peak(pid);
  const std::string reply =
      testing::send_and_read(socket, testing::frame(request), std::chrono::seconds(60));
  figures.answered = reply.size() > 4;
  figures.peak = testing::status_kib(pid, "VmHWM");
  // The memory is given back after the connection is closed; allow that a moment.
  figures.after = testing::status_kib(pid, "VmRSS");
  for (int i = 0; i < 100 && figures.after - figures.before > 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    figures.after = testing::status_kib(pid, "VmRSS");
  }
  return figures;
}

}  // namespace

int main() {
  const std::string corpus = bench::load_corpus("nested");
  if (corpus.empty()) return 1;
  constexpr std::size_t PAYLOAD = std::size_t{10} * 1024 * 1024 - 256;
  struct Case {
    const char* name;
    double target;  // of the growth ratio against RapidJSON
    std::string payload;
  };
  const Case cases[] = {
      {"nested", 0.8, corpus},
      {"tiny members", 1.0, testing::tiny_members(PAYLOAD)},
      {"tiny elements", 1.0, testing::tiny_elements(PAYLOAD)},
  };

  testing::ServiceProcess service(VESK_SERVICE_BINARY, {},
                                  {{"VESK_SERVICE_SECRET", testing::TEST_SECRET}});
  bench::PeerServer read_only("bare");
  bench::PeerServer rapidjson("rapidjson");
  if (!service.wait_for_log("IPC server listening on") || !read_only.ready() ||
      !rapidjson.ready()) {
    std::fputs("memory_bench: a server did not start\n", stderr);
    return 1;
  }
  const double mib = 1024;
  for (const Case& c : cases) {
    const std::string request = large_request(c.payload);
    const Figures vesk = measure(service.pid(), service.socket_path(), request);
    const Figures bare = measure(read_only.pid(), read_only.socket_path(), request);
    const Figures peer = measure(rapidjson.pid(), rapidjson.socket_path(), request);
    if (!vesk.answered || !bare.answered || !peer.answered) {
      std::fprintf(stderr, "memory_bench: a server did not answer the %s request\n", c.name);
      return 1;
    }
    const std::string name = c.name;
    bench::print_row("peak growth over read-only, " + name + ": vs RapidJSON",
                     static_cast<double>(vesk.growth() - bare.growth()) / mib,
                     static_cast<double>(peer.growth() - bare.growth()) / mib, "MiB",
                     bench::Goal::AtMost, c.target);
    bench::print_figure("  request size", static_cast<double>(request.size()) / mib / mib, "MiB");
    bench::print_figure("  peak growth, service", static_cast<double>(vesk.growth()) / mib, "MiB");
    bench::print_figure("  peak growth, read-only peer", static_cast<double>(bare.growth()) / mib,
                        "MiB");
    bench::print_figure("  peak growth, RapidJSON peer", static_cast<double>(peer.growth()) / mib,
                        "MiB");
    bench::print_row("resident after minus before, " + name + ", no trim (vs 1 MiB)",
                     static_cast<double>(vesk.after - vesk.before) / mib, 1.0, "MiB",
                     bench::Goal::AtMost, 1.0);
  }
  return 0;
}
