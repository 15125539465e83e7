// Linux, where namespaces are: the work runs in a forked child after unshare(). macOS builds
// private_namespace_macos.cpp instead.
#include "support/private_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/linux_only.h"
#include "support/run_mark.h"

namespace vesk_service::testing {
namespace {

// The child's exit statuses that are not the work's own.
constexpr int UNAVAILABLE = 77;
constexpr int REFUSED = 78;

void say(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

std::string read_all(int fd) {
  std::string text;
  char buffer[1024];
  ssize_t count = 0;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
    if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

int status_of(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Inside the new namespaces: prove them, then make the mounts this process may change its own.
bool prove_and_prepare(Isolation isolation, const std::string& mount_before,
                       const std::string& pid_before, int report) {
  const std::string mount_now = namespace_identity("mnt");
  if (mount_before.empty() || mount_now.empty() || mount_now == mount_before) {
    say(report, "refusing: the mount namespace is still " + mount_before + "\n");
    return false;
  }
  if (isolation == Isolation::MountAndPid) {
    const std::string pid_now = namespace_identity("pid");
    if (pid_before.empty() || pid_now.empty() || pid_now == pid_before || ::getpid() != 1) {
      say(report,
          "refusing: not the first process of a new PID namespace (still " + pid_before + ")\n");
      return false;
    }
  }
  // Proven: from here on nothing mounted reaches the namespace this one was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    say(report, std::string("making the mounts private: ") + std::strerror(errno) + "\n");
    return false;
  }
  if (isolation == Isolation::MountAndPid &&
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    say(report, std::string("mounting /proc: ") + std::strerror(errno) + "\n");
    return false;
  }
  return true;
}

// Dies with its parent, however the parent ends, so that nothing of a killed test runs on.
// `parent` is the parent's id as this process knows it; 0 for the first process of a PID
// namespace, whose parent is outside it.
void end_with_parent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(UNAVAILABLE);
  // The parent may have ended before the request was made.
  if (::getppid() != parent) ::_exit(1);
}

// The first child: unshares, and with a PID namespace forks the process that becomes its first.
[[noreturn]] void enter(Isolation isolation, const std::function<void()>& work, bool (*failed)(),
                        const std::string& mount_before, const std::string& pid_before,
                        pid_t parent, int report) {
  end_with_parent(parent);
  const int flags = CLONE_NEWNS | (isolation == Isolation::MountAndPid ? CLONE_NEWPID : 0);
  if (::unshare(flags) != 0) {
    say(report, std::string("unshare: ") + std::strerror(errno) + "\n");
    ::_exit(UNAVAILABLE);
  }
  if (isolation == Isolation::MountAndPid) {
    const pid_t first = ::fork();
    if (first < 0) ::_exit(UNAVAILABLE);
    if (first == 0) end_with_parent(0);
    if (first > 0) {
      const int status = status_of(first);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
  }
  if (!prove_and_prepare(isolation, mount_before, pid_before, report)) ::_exit(REFUSED);
  work();
  std::fflush(nullptr);
  ::_exit(failed() ? 1 : 0);
}

}  // namespace

std::string namespace_identity(const std::string& kind) {
  char link[64] = {0};
  const ssize_t length = ::readlink(("/proc/self/ns/" + kind).c_str(), link, sizeof link - 1);
  return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : std::string();
}

std::optional<std::string> private_namespace_unavailable(Isolation isolation) {
  if (std::optional<std::string> reason = linux_only("private namespaces")) return reason;
  if (::geteuid() != 0) return "a private namespace needs root";
  NamespaceRun probe = run_in_private_namespace(
      isolation, [] {}, [] { return false; });
  if (probe.unavailable) return probe.unavailable;
  if (!probe.passed) return "a private namespace could not be proven: " + probe.report;
  return std::nullopt;
}

NamespaceRun run_in_private_namespace(Isolation isolation, const std::function<void()>& work,
                                      bool (*failed)()) {
  NamespaceRun run;
  if (std::optional<std::string> reason = linux_only("private namespaces")) {
    run.unavailable = reason;
    return run;
  }
  const std::string mount_before = namespace_identity("mnt");
  const std::string pid_before = namespace_identity("pid");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    run.unavailable = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  // What is buffered now would otherwise be written twice, once by the child.
  std::fflush(nullptr);
  // Worked out here, so that the folders the work makes carry this process's mark, which the
  // machine knows, and not that of a namespace's first process.
  (void)run_mark();
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    enter(isolation, work, failed, mount_before, pid_before, parent, report[1]);
  }
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    run.unavailable = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  run.report = read_all(report[0]);
  ::close(report[0]);
  const int status = status_of(child);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == UNAVAILABLE) {
    run.unavailable = "no private namespace: " + run.report;
  } else if (code != 0 && run.report.empty()) {
    run.report = WIFSIGNALED(status)
                     ? "the child ended on signal " + std::to_string(WTERMSIG(status))
                     : "the child ended with status " + std::to_string(code);
  }
  run.passed = code == 0;
  return run;
}

}  // namespace vesk_service::testing
