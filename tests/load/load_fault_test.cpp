// Load and fault run against the built service: two clients send a mix of valid, stale, badly
// signed, garbage, truncated, oversized and abandoned requests while silent clients wait out
// their read deadline beside them. Passes when every valid request is answered
// exactly, every silent client is dropped at the deadline, the service is alive, its
// descriptors return to the starting count and its memory stays flat. Then large requests of the
// shapes that cost the reader most memory show the peak and that memory goes back.
//
//   load_fault_test --service PATH [--requests N] [--silent N] [--sanitizer-build]
// A sanitizer build keeps freed memory in quarantine, so its memory figures mean nothing, and it
// may read a 10 MiB request for longer than the 30-second freshness window.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc_server/client.h"
#include "platform/platform.h"
#include "support/framing.h"
#include "support/linux_only.h"
#include "support/payloads.h"
#include "support/process_status.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/wait.h"

namespace {

using namespace vesk_service::testing;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr long MEMORY_SLACK_KIB = 2048;
using vesk_service::ipc_server::READ_DEADLINE;
const std::string DEADLINE_LOG_LINE =
    "IPC error: Read frame: " + vesk_service::platform::error_text(EAGAIN);

struct Settings {
  std::string service;
  int requests = 20000;
  int silent = 2;
  bool sanitizer_build = false;
};

// ---- The request mix ----

enum class Kind {
  Status,
  Version,
  Stale,
  BadSignature,
  Garbage,
  TruncatedBody,
  TruncatedHeader,
  Abandoned,  // a valid request whose client closes before the reply
  Oversized,
};

// Repeats every 16 requests: ten valid ones, six faults.
constexpr std::array<Kind, 16> MIX = {
    Kind::Status,  Kind::Version,       Kind::Status,       Kind::Stale,
    Kind::Status,  Kind::Version,       Kind::BadSignature, Kind::Status,
    Kind::Garbage, Kind::Version,       Kind::Status,       Kind::Abandoned,
    Kind::Version, Kind::TruncatedBody, Kind::Status,       Kind::Oversized};

struct Probe {
  std::string bytes;
  std::string expected;  // the whole reply, frame included; empty when none is due
  bool read_reply = true;
  bool valid = false;
};

std::string reply_for(const std::string& id, const std::string& rest) {
  return frame("{\"id\":\"" + id + "\",\"success\":" + rest);
}

Probe make_probe(Kind kind, const std::string& id, int i) {
  const std::uint64_t now = now_seconds();
  switch (kind) {
    case Kind::Status:
      return {frame(signed_request(id, now, "GetStatus")),
              reply_for(id, "true,\"message\":\"OK\",\"data\":{\"pid\":null,\"running\":false}}"),
              true, true};
    case Kind::Version:
      return {frame(signed_request(id, now, "GetVersion")),
              reply_for(
                  id, "true,\"message\":\"OK\",\"data\":{\"protocol\":2,\"version\":\"1.3.39\"}}"),
              true, true};
    case Kind::Stale:
      return {frame(signed_request(id, now - 31, "GetStatus")),
              reply_for(id, "false,\"message\":\"Request expired\",\"data\":null}")};
    case Kind::BadSignature:
      return {frame(signed_request(id, now, "GetStatus", "null", "not-the-secret-of-the-tests!")),
              reply_for(id, "false,\"message\":\"Invalid signature\",\"data\":null}")};
    case Kind::Garbage: {
      std::string garbage(static_cast<std::size_t>(i % 97), '\0');
      for (std::size_t k = 0; k < garbage.size(); ++k) {
        garbage[k] = static_cast<char>((static_cast<std::size_t>(i) * 31 + k * 7) & 0xff);
      }
      return {frame("{" + garbage), ""};
    }
    case Kind::TruncatedBody:
      return {frame(std::string(100, 'x')).substr(0, 14), ""};
    case Kind::TruncatedHeader:
      return {std::string("\0\0", 2), ""};
    case Kind::Abandoned:
      return {frame(signed_request(id, now, "GetStatus")), "", false};
    case Kind::Oversized:
      return {std::string("\x7f\xff\xff\xff", 4), ""};
  }
  return {};
}

// Sends raw bytes and reads the reply, or with `read_reply` false closes at once.
std::string send_probe(const std::string& socket, const Probe& probe) {
  if (probe.read_reply) return send_and_read(socket, probe.bytes);
  const vesk_service::platform::FileDescriptor connection = connect_unix(socket);
  if (!connection.valid()) return "<no connection>";
  (void)!send(connection.get(), probe.bytes.data(), probe.bytes.size(), MSG_NOSIGNAL);
  return "";
}

// How many requests both clients have made so far, for the threads that act at given points.
class Progress {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    changed_.notify_all();
  }
  void wait_for(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_ >= count; });
  }

 private:
  std::mutex mutex_;  // guards done_
  std::condition_variable changed_;
  int done_ = 0;
};

struct Tally {
  std::mutex mutex;                  // guards every field
  std::vector<double> latencies_ms;  // valid requests only
  long valid = 0;
  long wrong = 0;
  std::string first_wrong;
};

void run_client(const std::string& socket, int client, int count, Tally& tally,
                Progress& progress) {
  std::vector<double> latencies;
  long valid = 0, wrong = 0;
  std::string first_wrong;
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(client) + "-" + std::to_string(i);
    // Every other cycle cuts a frame inside its header rather than inside its body.
    Kind kind = MIX[static_cast<std::size_t>(i) % MIX.size()];
    const auto cycle = static_cast<std::size_t>(i) / MIX.size();
    if (kind == Kind::TruncatedBody && cycle % 2 == 1) kind = Kind::TruncatedHeader;
    const Probe probe = make_probe(kind, id, i);
    const auto started = Clock::now();
    const std::string reply = send_probe(socket, probe);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (probe.read_reply && reply != probe.expected) {
      if (++wrong == 1) {
        first_wrong = "request " + id + ": " + std::to_string(reply.size()) + " bytes, wanted " +
                      std::to_string(probe.expected.size());
      }
    } else if (probe.valid) {
      ++valid;
      latencies.push_back(ms);
    }
    progress.add();
  }
  std::lock_guard<std::mutex> lock(tally.mutex);
  tally.latencies_ms.insert(tally.latencies_ms.end(), latencies.begin(), latencies.end());
  tally.valid += valid;
  tally.wrong += wrong;
  if (tally.first_wrong.empty()) tally.first_wrong = first_wrong;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, index)];
}

// ---- Silent clients ----

// Connects and says nothing. Returns the seconds until the service closed the connection, or -1
// when it had not after `limit` (or no connection was made).
double hold_silent_connection(const std::string& socket, std::chrono::seconds limit) {
  const vesk_service::platform::FileDescriptor connection = connect_unix(socket);
  if (!connection.valid()) return -1;
  const int fd = connection.get();
  const auto connected = Clock::now();
  const auto deadline = connected + limit;
  double dropped_after = -1;
  while (dropped_after < 0 && Clock::now() < deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char byte;
    if (read(fd, &byte, 1) <= 0) dropped_after = Seconds(Clock::now() - connected).count();
  }
  return dropped_after;
}

// ---- Large requests ----

constexpr std::size_t TEN_MIB = std::size_t{10} * 1024 * 1024;
// Room for the rest of the request around the payload.
constexpr std::size_t ENVELOPE = 256;

std::string large_frame(const std::string& payload) {
  return frame(signed_request("big", now_seconds(), "GetStatus", payload));
}

struct LargeCase {
  const char* name;
  std::string payload;
  std::size_t cut_at = 0;  // when not 0, the frame ends here and no reply is due
};

struct LargeOutcome {
  bool as_due = false;
  long before_kib = 0, peak_kib = 0, after_kib = 0;
};

LargeOutcome send_large(const Settings& settings, pid_t pid, const std::string& socket,
                        const LargeCase& large) {
  // Signed just before it goes, so that the time to send it is all the freshness it spends.
  std::string wire = large_frame(large.payload);
  if (large.cut_at != 0) wire.resize(large.cut_at);
  LargeOutcome outcome;
  outcome.before_kib = status_kib(pid, "VmRSS");
  reset_peak(pid);
  const std::string reply = send_and_read(socket, wire, std::chrono::seconds(120));
  const auto has = [&](const char* text) { return reply.find(text) != std::string::npos; };
  if (large.cut_at != 0) {
    outcome.as_due = reply.empty();
  } else {
    outcome.as_due = has("\"success\":true") ||
                     (settings.sanitizer_build && has("\"message\":\"Request expired\""));
  }
  outcome.peak_kib = status_kib(pid, "VmHWM");
  // The service gives memory back once it has closed the connection; allow it a moment.
  wait_until(
      [&] {
        outcome.after_kib = status_kib(pid, "VmRSS");
        return outcome.after_kib - outcome.before_kib <= MEMORY_SLACK_KIB;
      },
      std::chrono::seconds(2));
  return outcome;
}

Settings parse_settings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool has_value = i + 1 < argc;
    if (flag == "--sanitizer-build") {
      settings.sanitizer_build = true;
    } else if (flag == "--service" && has_value) {
      settings.service = argv[++i];
    } else if (flag == "--requests" && has_value) {
      settings.requests = std::atoi(argv[++i]);
    } else if (flag == "--silent" && has_value) {
      settings.silent = std::atoi(argv[++i]);
    } else {
      settings.service.clear();
      break;
    }
  }
  return settings;
}

std::size_t count_lines_with(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(text) != std::string::npos;
  }));
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse_settings(argc, argv);
  if (settings.service.empty() || settings.requests < 1000 || settings.silent < 0) {
    std::fprintf(stderr,
                 "usage: load_fault_test --service PATH [--requests N>=1000] [--silent N] "
                 "[--sanitizer-build]\n");
    return 2;
  }

  ServiceProcess service(settings.service, {}, {{"VESK_SERVICE_SECRET", TEST_SECRET}});
  if (!service.wait_for_log("IPC server listening on")) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  const pid_t pid = service.pid();
  const std::string socket = service.socket_path();
  // Descriptors and memory are read from /proc; without it the rest of the run still counts.
  const std::optional<std::string> no_figures = linux_only("/proc");
  if (no_figures) std::printf("descriptor and memory checks skipped: %s\n", no_figures->c_str());
  const long fds_start = count_descriptors(pid);

  Tally tally;
  Progress progress;
  long rss_after_thousand = -1;
  std::vector<double> silent_drops(static_cast<std::size_t>(settings.silent), -1);
  std::vector<std::thread> silent_clients;
  const auto started = Clock::now();
  std::thread observer([&] {
    progress.wait_for(1000);
    rss_after_thousand = status_kib(pid, "VmRSS");
    // Spread the silent clients over the run; each waits until its deadline drops it.
    for (std::size_t k = 0; k < silent_drops.size(); ++k) {
      progress.wait_for(static_cast<int>(k + 1) * settings.requests / (settings.silent + 1));
      silent_clients.emplace_back(
          [&, k] { silent_drops[k] = hold_silent_connection(socket, READ_DEADLINE * 4); });
    }
  });
  std::thread first(run_client, socket, 1, settings.requests / 2, std::ref(tally),
                    std::ref(progress));
  std::thread second(run_client, socket, 2, settings.requests - settings.requests / 2,
                     std::ref(tally), std::ref(progress));
  first.join();
  second.join();
  observer.join();
  for (std::thread& client : silent_clients) client.join();
  const double seconds = Seconds(Clock::now() - started).count();

  // Each silent client is dropped at the read deadline, counted from when the service took it
  // up, and not before; the upper bound only catches one that is never dropped.
  bool silent_dropped = true;
  std::string drop_times;
  for (const double after : silent_drops) {
    silent_dropped = silent_dropped && after >= 9.5;
    char figure[32];
    std::snprintf(figure, sizeof figure, "%s%.2f s", drop_times.empty() ? "" : ", ", after);
    drop_times += figure;
  }
  const std::size_t deadline_lines = count_lines_with(service.log_lines(), DEADLINE_LOG_LINE);
  silent_dropped = silent_dropped && deadline_lines == silent_drops.size();

  const bool settled =
      wait_until([&] { return count_descriptors(pid) == fds_start; }, std::chrono::seconds(30));
  const long fds_end = count_descriptors(pid);
  const long rss_end = status_kib(pid, "VmRSS");

  std::printf("requests            %d (%ld valid answered, %ld wrong)\n", settings.requests,
              tally.valid, tally.wrong);
  std::printf("silent clients      %d, dropped after %s; %zu deadline lines in the log\n",
              settings.silent, drop_times.empty() ? "-" : drop_times.c_str(), deadline_lines);
  std::printf("requests per second %.0f over %.1f s\n", settings.requests / seconds, seconds);
  std::printf("valid latency       p50 %.3f ms, p99 %.3f ms\n", percentile(tally.latencies_ms, 0.5),
              percentile(tally.latencies_ms, 0.99));
  std::printf("descriptors         %ld at start, %ld at end\n", fds_start, fds_end);
  std::printf("resident memory     %ld KiB after 1000 requests, %ld KiB at end\n",
              rss_after_thousand, rss_end);
  if (!tally.first_wrong.empty())
    std::printf("first wrong reply   %s\n", tally.first_wrong.c_str());

  // Memory must go back after a body that expands many times over, also when the body never
  // arrives whole and when it is too small to look large on the wire.
  const LargeCase large_cases[] = {
      {"10 MiB object of tiny members", tiny_members(TEN_MIB - ENVELOPE)},
      {"10 MiB array of tiny elements", tiny_elements(TEN_MIB - ENVELOPE)},
      {"10 MiB frame cut short", tiny_elements(TEN_MIB - ENVELOPE), TEN_MIB / 2},
      {"200 KiB array of tiny elements", tiny_elements(std::size_t{200} * 1024)},
  };
  bool large_ok = true;
  bool large_flat = true;
  for (const LargeCase& large : large_cases) {
    const LargeOutcome outcome = send_large(settings, pid, socket, large);
    std::printf("%-31s as due %s; peak %ld KiB, before %ld KiB, after %ld KiB\n", large.name,
                outcome.as_due ? "yes" : "no", outcome.peak_kib, outcome.before_kib,
                outcome.after_kib);
    large_ok = large_ok && outcome.as_due;
    large_flat = large_flat && outcome.after_kib - outcome.before_kib <= MEMORY_SLACK_KIB;
  }

  const bool memory_flat =
      rss_after_thousand > 0 && rss_end - rss_after_thousand <= MEMORY_SLACK_KIB && large_flat;
  const bool pass = tally.wrong == 0 && silent_dropped && settled && fds_end == fds_start &&
                    large_ok && (memory_flat || settings.sanitizer_build || no_figures) &&
                    service.running();
  std::printf("%s\n", pass ? "1 passed, 0 failed" : "0 passed, 1 failed");
  return pass ? 0 : 1;
}
