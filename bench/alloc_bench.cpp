// Heap allocations the service makes for one GetStatus request, from accept to close: the
// request loop runs on a thread of this program with the real handler (a recording core behind
// it), and every malloc, calloc, realloc and aligned allocation that thread makes is counted.
// The C++ allocation functions end in malloc, so they are counted too; so is the MAC library.
// Counting relies on glibc's __libc_ entry points: Linux only, like the rest of bench/run.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>

#include "ipc_server/dispatch.h"
#include "ipc_server/server.h"
#include "log/log.h"
#include "platform/hmac.h"
#include "report.h"
#include "support/framing.h"
#include "support/recording_core.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/temp_dir.h"

extern "C" {
void* __libc_malloc(std::size_t size);                           // NOLINT
void* __libc_calloc(std::size_t count, std::size_t size);        // NOLINT
void* __libc_realloc(void* pointer, std::size_t size);           // NOLINT
void* __libc_memalign(std::size_t alignment, std::size_t size);  // NOLINT
void __libc_free(void* pointer);                                 // NOLINT
}

namespace {

// Only the server thread counts; the client's own allocations are left out.
thread_local bool counting = false;
std::atomic<long> allocations{0};

void count() {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {  // NOLINT
  count();
  return __libc_malloc(size);
}
void* calloc(std::size_t count_, std::size_t size) {  // NOLINT
  count();
  return __libc_calloc(count_, size);
}
void* realloc(void* pointer, std::size_t size) {  // NOLINT
  count();
  return __libc_realloc(pointer, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {  // NOLINT
  count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {  // NOLINT
  count();
  *out = __libc_memalign(alignment, size);
  return *out != nullptr ? 0 : 12;  // ENOMEM
}
void free(void* pointer) { __libc_free(pointer); }  // NOLINT
}

namespace {

using namespace vesk_service;

// The figure measured on the commit before the request arena, with this same program.
constexpr double BEFORE = ALLOCATIONS_BEFORE_ARENA;
constexpr int REQUESTS = 20;

}  // namespace

int main() {
  log::install(log::Filter::parse("info"), false, -1);
  const testing::TempDir dir;
  const std::string socket = dir.file("service.sock");
  testing::RecordingCore core;
  const protocol::MacKey key = testing::key_for(testing::TEST_SECRET);
  std::thread server([&] {
    counting = true;
    const ipc_server::RequestHandler handler = [&](std::string_view body,
                                                   const platform::PeerCredentials& requester) {
      return ipc_server::handle_request(body, requester, core, key);
    };
    // Served as the secret file's owner, so the door's check is counted too; the lock in the
    // benchmark's own folder.
    (void)ipc_server::run_server(socket, dir.path(), handler, ::geteuid());
  });
  server.detach();  // serves until the process ends

  // The first request pays for what the loop allocates once; then each request is counted.
  long total = 0;
  bool answered = true;
  for (int i = 0; i <= REQUESTS; ++i) {
    const std::string request =
        testing::frame(testing::signed_request("b", testing::now_seconds(), "GetStatus"));
    // The loop may not be listening yet at the first request.
    std::string reply = testing::send_and_read(socket, request);
    for (int attempt = 0; attempt < 200 && reply == "<no connection>"; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      reply = testing::send_and_read(socket, request);
    }
    answered = answered && reply.find("\"success\":true") != std::string::npos;
    // The connection is closed before the reply is seen whole; let the loop get back to accept.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long now = allocations.exchange(0);
    if (i > 0) total += now;
  }
  if (!answered) {
    std::fputs("alloc_bench: a request was not answered with success\n", stderr);
    return 1;
  }
  bench::print_row("heap allocations, one GetStatus, accept to close (vs before)",
                   static_cast<double>(total) / REQUESTS, BEFORE, "allocs");

  // The share of one HMAC, made the way the service makes it, on this thread.
  (void)platform::hmac_sha256(key.hmac(), "warm");
  counting = true;
  (void)platform::hmac_sha256(key.hmac(), "{}");
  counting = false;
  bench::print_figure("  of these, one HMAC in the crypto library",
                      static_cast<double>(allocations.exchange(0)), "allocs");
  return 0;
}
