// Load and fault run against the built service: two clients send a mix of valid, stale, badly
// signed, garbage, truncated and abandoned requests while silent clients hold the loop until
// the read deadline drops them. Passes when every valid request is answered exactly, the
// service is alive, its descriptors return to the starting count and its memory stays flat.
// Then one 10 MiB request of many tiny members shows the peak memory and that it goes back.
//
//   load_fault_test --service PATH [--requests N] [--silent N] [--no-memory-check]
// (sanitizer builds keep freed memory in quarantine, so their memory figures mean nothing)
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"
#include "support/signing.h"

namespace {

using namespace vesk_service::testing;
using Clock = std::chrono::steady_clock;

struct Settings {
  std::string service;
  int requests = 20000;
  int silent = 2;
  bool check_memory = true;
};

long count_descriptors(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM).
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

std::string reply_for(const std::string& id, const std::string& rest) {
  return frame("{\"id\":\"" + id + "\",\"success\":" + rest);
}

// Sends raw bytes; `read_reply` false closes at once without reading.
std::string send_raw(const std::string& socket, const std::string& bytes, bool read_reply) {
  if (read_reply) return send_and_read(socket, bytes);
  int fd = connect_unix(socket);
  if (fd < 0) return "<no connection>";
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  close(fd);
  return "";
}

struct Tally {
  std::mutex mutex;
  std::vector<double> latencies_ms;  // valid requests only
  long valid = 0;
  long wrong = 0;
  std::string first_wrong;
};

void run_client(const Settings& settings, const std::string& socket, int client, int count,
                Tally& tally, std::atomic<int>& done, long& rss_after_thousand, pid_t pid) {
  std::vector<double> latencies;
  long valid = 0, wrong = 0;
  std::string first_wrong;
  for (int i = 0; i < count; ++i) {
    std::string id = std::to_string(client) + "-" + std::to_string(i);
    std::uint64_t now = now_seconds();
    std::string bytes, expected;
    bool read_reply = true, is_valid = false;
    switch (i % 16) {
      case 0: case 1: case 2: case 3: case 4: case 5:
        bytes = frame(signed_request(id, now, "GetStatus"));
        expected = reply_for(id, "true,\"message\":\"OK\",\"data\":{\"pid\":null,\"running\":false}}");
        is_valid = true;
        break;
      case 6: case 7: case 8: case 9:
        bytes = frame(signed_request(id, now, "GetVersion"));
        expected = reply_for(id, "true,\"message\":\"OK\",\"data\":{\"protocol\":2,\"version\":\"1.3.39\"}}");
        is_valid = true;
        break;
      case 10:
        bytes = frame(signed_request(id, now - 31, "GetStatus"));
        expected = reply_for(id, "false,\"message\":\"Request expired\",\"data\":null}");
        break;
      case 11:
        bytes = frame(signed_request(id, now, "GetStatus", "null", "not-the-secret-of-the-tests!"));
        expected = reply_for(id, "false,\"message\":\"Invalid signature\",\"data\":null}");
        break;
      case 12: {
        std::string garbage(static_cast<size_t>(i % 97), '\0');
        for (size_t k = 0; k < garbage.size(); ++k) garbage[k] = static_cast<char>((i * 31 + k * 7) & 0xff);
        bytes = frame("{" + garbage);
        break;
      }
      case 13:
        bytes = frame(std::string(100, 'x')).substr(0, 14);
        break;
      case 14:
        bytes = frame(signed_request(id, now, "GetStatus"));
        read_reply = false;
        break;
      case 15:
        bytes = std::string("\x7f\xff\xff\xff", 4);
        break;
    }
    auto started = Clock::now();
    std::string reply = send_raw(socket, bytes, read_reply);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (read_reply && reply != expected) {
      ++wrong;
      if (first_wrong.empty()) first_wrong = "request " + id + ": got " + std::to_string(reply.size()) + " bytes";
    } else if (is_valid) {
      ++valid;
      latencies.push_back(ms);
    }
    if (done.fetch_add(1) + 1 == 1000) rss_after_thousand = status_kib(pid, "VmRSS");
  }
  (void)settings;
  std::lock_guard<std::mutex> lock(tally.mutex);
  tally.latencies_ms.insert(tally.latencies_ms.end(), latencies.begin(), latencies.end());
  tally.valid += valid;
  tally.wrong += wrong;
  if (tally.first_wrong.empty()) tally.first_wrong = first_wrong;
}

double percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

// Waits until the service's descriptor count drops back to `target` (connections are closed
// after their request; silent ones after the read deadline).
bool descriptors_settle(pid_t pid, long target, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (count_descriptors(pid) != target) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string large_request() {
  // Keys of one width ascend as text, so the payload is already canonical.
  std::string payload = "{";
  char key[32];
  for (int i = 0; payload.size() < 10400000; ++i) {
    std::snprintf(key, sizeof key, "\"k%07d\":0,", i);
    payload += key;
  }
  payload.back() = '}';
  return signed_request("big", now_seconds(), "GetStatus", payload);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-memory-check") settings.check_memory = false;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--service") settings.service = argv[i + 1];
    if (flag == "--requests") settings.requests = std::atoi(argv[i + 1]);
    if (flag == "--silent") settings.silent = std::atoi(argv[i + 1]);
  }
  if (settings.service.empty()) {
    std::fprintf(stderr, "usage: load_fault_test --service PATH [--requests N] [--silent N]\n");
    return 2;
  }

  ServiceProcess service(settings.service, {}, {{"VESK_SERVICE_SECRET", TEST_SECRET}});
  if (!service.wait_for_log("IPC server listening on")) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  pid_t pid = service.pid();
  const std::string socket = service.socket_path();
  long fds_start = count_descriptors(pid);

  Tally tally;
  std::atomic<int> done{0};
  long rss_after_thousand = -1;
  auto started = Clock::now();
  std::vector<int> silent;
  std::thread silent_clients([&] {
    // Spread the silent clients over the run; each holds the loop until its deadline.
    for (int k = 0; k < settings.silent; ++k) {
      while (done.load() < (k + 1) * settings.requests / (settings.silent + 1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      silent.push_back(connect_unix(socket));
    }
  });
  std::thread first(run_client, std::cref(settings), socket, 1, settings.requests / 2,
                    std::ref(tally), std::ref(done), std::ref(rss_after_thousand), pid);
  std::thread second(run_client, std::cref(settings), socket, 2,
                     settings.requests - settings.requests / 2, std::ref(tally), std::ref(done),
                     std::ref(rss_after_thousand), pid);
  first.join();
  second.join();
  silent_clients.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  bool settled = descriptors_settle(pid, fds_start, std::chrono::seconds(30));
  for (int fd : silent) close(fd);
  long fds_end = count_descriptors(pid);
  long rss_end = status_kib(pid, "VmRSS");
  bool alive = service.running();

  std::vector<double> latencies = tally.latencies_ms;
  std::printf("requests            %d (%ld valid answered, %ld wrong)\n", settings.requests,
              tally.valid, tally.wrong);
  std::printf("silent clients      %d\n", settings.silent);
  std::printf("requests per second %.0f\n", settings.requests / seconds);
  std::printf("valid latency       p50 %.3f ms, p99 %.3f ms\n", percentile(latencies, 0.5),
              percentile(latencies, 0.99));
  std::printf("descriptors         %ld at start, %ld at end\n", fds_start, fds_end);
  std::printf("resident memory     %ld KiB after 1000 requests, %ld KiB at end\n",
              rss_after_thousand, rss_end);
  if (!tally.first_wrong.empty()) std::printf("first wrong reply   %s\n", tally.first_wrong.c_str());

  // One large request of the worst shape for memory.
  std::string big = large_request();
  long rss_before_big = status_kib(pid, "VmRSS");
  reset_peak(pid);
  std::string big_reply = send_and_read(socket, frame(big), std::chrono::seconds(60));
  bool big_ok = big_reply.find("\"success\":true") != std::string::npos;
  long peak_big = status_kib(pid, "VmHWM");
  // The service gives memory back after it has closed the connection; allow it a moment.
  long rss_after_big = status_kib(pid, "VmRSS");
  for (int i = 0; i < 100 && rss_after_big - rss_before_big > 2048; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rss_after_big = status_kib(pid, "VmRSS");
  }
  std::printf("10 MiB request      %zu bytes, answered %s; peak %ld KiB, before %ld KiB, after %ld KiB\n",
              big.size(), big_ok ? "yes" : "no", peak_big, rss_before_big, rss_after_big);

  bool memory_flat = rss_after_thousand > 0 && rss_end - rss_after_thousand <= 2048 &&
                     rss_after_big - rss_before_big <= 2048;
  bool pass = alive && tally.wrong == 0 && settled && fds_end == fds_start && big_ok &&
              (memory_flat || !settings.check_memory) && service.running();
  std::printf("%s\n", pass ? "1 passed, 0 failed" : "0 passed, 1 failed");
  return pass ? 0 : 1;
}
