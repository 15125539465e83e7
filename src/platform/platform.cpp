#include "platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <climits>
#include <cstdint>
#endif

namespace vesk_service::platform {
namespace {

#if !defined(__APPLE__) && !defined(__linux__)
#error "vesk-service builds on Linux and macOS only"
#endif

// Both strerror_r variants (GNU returns a pointer, XSI an int) are handled by overloading on
// the return type, so no feature macro decides at the call site.
[[maybe_unused]] const char* pick_message(int /*result*/, const char* buffer) { return buffer; }
[[maybe_unused]] const char* pick_message(const char* result, const char* /*buffer*/) {
  return result;
}

#if defined(__APPLE__)
// macOS has no SOCK_CLOEXEC; nothing else runs between socket() and fcntl() in a way that
// matters here, because children are spawned only from the request thread.
FileDescriptor with_cloexec(int fd) {
  FileDescriptor owned(fd);
  if (owned.valid() && fcntl(owned.get(), F_SETFD, FD_CLOEXEC) != 0) owned.reset();
  return owned;
}
#endif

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

FileDescriptor open_socket(int domain, int type) {
#if defined(__APPLE__)
  return with_cloexec(socket(domain, type, 0));
#else
  return FileDescriptor(socket(domain, type | SOCK_CLOEXEC, 0));
#endif
}

FileDescriptor accept_connection(int listener) {
#if defined(__APPLE__)
  return with_cloexec(accept(listener, nullptr, nullptr));
#else
  return FileDescriptor(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
#endif
}

Result<Pipe> open_pipe() {
  int fds[2];
#if defined(__APPLE__)
  if (pipe(fds) != 0) return fail(last_error_text());
  Pipe ends{with_cloexec(fds[0]), with_cloexec(fds[1])};
  if (!ends.read_end.valid() || !ends.write_end.valid()) return fail(last_error_text());
  return ends;
#else
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(last_error_text());
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
#endif
}

char* map_pages(std::size_t size) {
#if defined(__linux__)
  // Huge pages go only where whole ones fit, aligned: map one more, then trim to the boundary.
  constexpr std::size_t HUGE_PAGE = std::size_t{2} * 1024 * 1024;
  if (size >= HUGE_PAGE) {
    void* mapped =
        mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
    if (mapped == MAP_FAILED) std::abort();
    char* const first = static_cast<char*>(mapped);
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(first) & (HUGE_PAGE - 1);
    char* const block = misalignment == 0 ? first : first + (HUGE_PAGE - misalignment);
    if (block != first) munmap(first, static_cast<std::size_t>(block - first));
    char* const end = block + size;
    char* const mapped_end = first + size + HUGE_PAGE;
    if (mapped_end != end) munmap(end, static_cast<std::size_t>(mapped_end - end));
    madvise(block, size, MADV_HUGEPAGE);
    return block;
  }
#endif
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (block == MAP_FAILED) std::abort();
  return static_cast<char*>(block);
}

void unmap_pages(char* block, std::size_t size) {
  if (block != nullptr) munmap(block, size);
}

void hide_arguments(int argc, char** argv) {
  // Linux's /proc/PID/cmdline and macOS's process-argument query both read the argument strings
  // from the process's own memory, so overwriting them there is what the listing shows.
  for (int i = 1; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
}

Result<std::string> current_executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) {
    return fail(error_text(ENAMETOOLONG));
  }
  path.resize(std::strlen(path.c_str()));
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return fail(last_error_text());
  return std::string(resolved);
#else
  std::string path(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0) return fail(last_error_text());
  if (static_cast<size_t>(length) >= path.size()) return fail(error_text(ENAMETOOLONG));
  path.resize(static_cast<size_t>(length));
  return path;
#endif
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

void wipe(void* data, std::size_t size) {
  // Called through a volatile pointer, the store cannot be proven dead and left out.
  static void* (*const volatile clear)(void*, int, std::size_t) = std::memset;
  clear(data, 0, size);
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

Result<void> disable_core_dumps() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) return fail(last_error_text());
  return {};
}

std::optional<uid_t> console_user() {
#if defined(__APPLE__)
  // The console device belongs to whoever is logged in at the screen; root when nobody is.
  struct stat console {};
  if (stat("/dev/console", &console) != 0 || console.st_uid == 0) return std::nullopt;
  return console.st_uid;
#else
  return std::nullopt;
#endif
}

}  // namespace vesk_service::platform
