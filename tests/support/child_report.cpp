// Spawned by tests to report what a child inherits, one "name: values" line each:
//   fds:       the open descriptors below 1024
//   blocked:   the signals in the signal mask
//   ignored:   the signals whose disposition is "ignore"
//   stdin:     "null" when standard input is the null device, "other" otherwise
//   env:       the names of the environment variables
// Run as a core's configuration test (-d DIR -t) with a file DIR/report-test there, it writes the
// report to standard error instead and fails, so that the test's reason carries it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

// Each value is appended in parts: GCC 12 at -O2 warns falsely (-Wrestrict) on a literal + a
// new string.
int main(int argc, char** argv) {
  std::string report = "fds:";
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) report.append(" ").append(std::to_string(fd));
  }
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  report += "\nblocked:";
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) report.append(" ").append(std::to_string(sig));
  }
  report += "\nignored:";
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      report.append(" ").append(std::to_string(sig));
    }
  }
  struct stat input {};
  struct stat null_device {};
  bool is_null = fstat(0, &input) == 0 && stat("/dev/null", &null_device) == 0 &&
                 input.st_rdev == null_device.st_rdev && S_ISCHR(input.st_mode);
  report += std::string("\nstdin: ") + (is_null ? "null" : "other");
  report += "\nenv:";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    report.append(" ").append(variable, 0, variable.find('='));
  }
  report += "\n";
  if (argc == 4 && std::string(argv[1]) == "-d" && std::string(argv[3]) == "-t" &&
      access(std::string(argv[2]).append("/report-test").c_str(), F_OK) == 0) {
    std::fputs(report.c_str(), stderr);
    return 1;
  }
  std::fputs(report.c_str(), stdout);
  return 0;
}
