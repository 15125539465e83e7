/*
 * Small functions with one plain job each: a bounds check, a step count, open flags, a store, a
 * sign check and a log note whose log does nothing.
 */
#include "limits/limits.h"

#include <fcntl.h>

#include <cstring>

namespace fixture {
namespace {

struct Log {
  // Does nothing, so note() has no effect.
  void info(const char*) const {}
};
constexpr Log LOG{};

}  // namespace

// Inclusive: a length equal to the limit fits.
bool fits(unsigned length, unsigned limit) { return length <= limit; }

int steps(int from, int to) {
  // Gives 0 when `to` is not above `from`.
  int count = 0;
  for (int at = from; at < to; at += 1) ++count;
  return count;
}

int open_flags(bool create, int mode) {
  // Only a create with mode 0 opens for writing.
  if (create && mode == 0) return O_WRONLY | O_CREAT | O_NOFOLLOW;
  return O_RDONLY;
}

int keep(int* slot, int value) {
  const int last = value;
  std::memcpy(slot, &last, sizeof last);
  return *slot;
}

Result<void> check(int value) {
  if (value < 0) return Result<void>{"negative"};
  return {};
}

void note(const char* what) {
  // Said once, for whoever reads the log.
  LOG.info(what);
}

}  // namespace fixture
