// What Linux and macOS do alike.
#include "platform/posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "platform/process_setup.h"
#include "text/hex.h"

namespace vesk_service::platform {
namespace {

// Both strerror_r variants (GNU returns a pointer, XSI an int) are handled by overloading on
// the return type, so no feature macro decides at the call site.
[[maybe_unused]] const char* pick_message(int /*result*/, const char* buffer) { return buffer; }
[[maybe_unused]] const char* pick_message(const char* result, const char* /*buffer*/) {
  return result;
}

}  // namespace

std::string error_text(int error_number) {
  char buffer[256] = {0};
  const char* message = pick_message(strerror_r(error_number, buffer, sizeof buffer), buffer);
  std::string text = message != nullptr ? message : "Unknown error";
  text += " (os error ";
  text += std::to_string(error_number);
  text += ')';
  return text;
}

std::string last_error_text() { return error_text(errno); }

const Clock& steady_clock() {
  class Steady final : public Clock {
   public:
    [[gnu::hot]] TimePoint now() const override { return std::chrono::steady_clock::now(); }
  };
  static const Steady clock;
  return clock;
}

Result<void> fill_random(std::span<unsigned char> bytes) {
  // getentropy() hands out at most 256 bytes a call.
  constexpr std::size_t MOST_PER_CALL = 256;
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t count = std::min(MOST_PER_CALL, bytes.size() - done);
    if (getentropy(bytes.data() + done, count) != 0) return fail(last_error_text());
    done += count;
  }
  return {};
}

Result<std::string> random_name(std::string_view prefix) {
  unsigned char random[8];
  Result<void> filled = fill_random(random);
  if (!filled.ok()) return fail(filled.error());
  char digits[2 * sizeof random];
  char* out = digits;
  for (const unsigned char byte : random) out = text::put_hex_pair(byte, out);
  return std::string(prefix).append(digits, sizeof digits);
}

Result<void> send_datagram(const std::string& name, std::string_view message) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!unix_address(name, address, length)) return fail(last_error_text());
  const FileDescriptor socket = open_socket(AF_UNIX, SOCK_DGRAM);
  if (!socket.valid()) return fail(last_error_text());
  ssize_t sent = 0;
  do {
    sent = ::sendto(socket.get(), message.data(), message.size(), 0,
                    reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail(last_error_text());
  return {};
}

void unmap_pages(char* block, std::size_t size) {
  if (block != nullptr) munmap(block, size);
}

[[gnu::hot]] void wipe(void* data, std::size_t size) {
  // Called through a volatile pointer, the store cannot be proven dead and left out.
  static void* (*const volatile clear)(void*, int, std::size_t) = std::memset;
  clear(data, 0, size);
}

void mark_close_on_exec_from(int first) {
  rlimit limit{};
  int last = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    last = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }
  for (int fd = first; fd < last; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

KeyPages::KeyPages(std::size_t size) : data_(map_pages(size)), size_(size) {
  (void)mlock(data_, size_);
  exclude_from_core_dumps(data_, size_);
}

KeyPages::~KeyPages() {
  if (data_ == nullptr) return;
  wipe(data_, size_);
  (void)munlock(data_, size_);
  unmap_pages(data_, size_);
}

Result<void> ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is `fd` itself; deliberately not close-on-exec,
    // since children inherit the standard streams.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return fail(last_error_text());
    if (opened != fd) {
      ::close(opened);
      return fail(error_text(EBADF));
    }
  }
  return {};
}

std::optional<std::string> take_from_environment(const char* name) {
  const char* value = std::getenv(name);
  std::optional<std::string> taken;
  if (value != nullptr && value[0] != '\0') taken = value;
  ::unsetenv(name);
  return taken;
}

Result<void> disable_core_dumps() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) return fail(last_error_text());
  return {};
}

void add_group_named(const UserDatabase& users, std::string_view name, std::vector<gid_t>& groups) {
  const std::optional<GroupRecord> found = users.group_named(name);
  if (found && std::find(groups.begin(), groups.end(), found->gid) == groups.end()) {
    groups.push_back(found->gid);
  }
}

void hide_arguments(int argc, char** argv) {
  // Linux's /proc/PID/cmdline and macOS's process-argument query both read the argument strings
  // from the process's own memory, so overwriting them there is what the listing shows.
  for (int i = 1; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
}

}  // namespace vesk_service::platform
