// The room's unit test. It checks some of what the functions promise, not all, so that some
// mutants get past it.
#include "limits/limits.h"

#include <cstdio>

int main() {
  int failures = 0;
  const auto expect = [&](bool holds, const char* what) {
    if (!holds) {
      std::printf("failed: %s\n", what);
      ++failures;
    }
  };
  expect(fixture::fits(3, 10), "3 bytes fit within 10");
  expect(!fixture::fits(11, 10), "11 bytes do not fit within 10");
  expect(fixture::steps(0, 0) == 0, "no step leads from 0 to 0");
  return failures == 0 ? 0 : 1;
}
