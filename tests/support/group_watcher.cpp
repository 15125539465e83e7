// Ends a process group with the test that started it, however the test ends.
//   vesk_group_watcher GROUP
// Standard input is a connection whose other end only the test holds. A byte on it means the test
// ended normally and GROUP needs no watching: the watcher ends and kills nothing, so that a group
// id the system has since given to others is never signalled. The end of the stream without that
// byte means the test died: the watcher SIGKILLs every process of GROUP. It runs in a group of
// its own, so that a signal sent to the test's group (a terminal's Ctrl-C, a runner's group kill)
// leaves it to do its work; for the same reason it ignores the terminal's signals.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  pid_t group = 0;
  const char* text = argc == 2 ? argv[1] : "";
  const char* end = text + std::strlen(text);
  auto [stop, error] = std::from_chars(text, end, group);
  // Groups 0 and 1 would mean the caller's own group and every process there is: never those.
  if (error != std::errc{} || stop != end || group <= 1) {
    std::fprintf(stderr, "usage: vesk_group_watcher GROUP (a process group id above 1)\n");
    return 2;
  }
  // Out of the group it was started in, should its starter not have put it in one of its own.
  if (getpgid(0) != getpid()) (void)setpgid(0, 0);
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);

  char byte = 0;
  ssize_t count = 0;
  do {
    count = read(0, &byte, 1);
  } while (count < 0 && errno == EINTR);
  if (count == 1) return 0;
  kill(-group, SIGKILL);
  return 0;
}
