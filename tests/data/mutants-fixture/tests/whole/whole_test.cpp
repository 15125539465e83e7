// A test beyond the room's own, run only with the whole suite.
#include <cstdio>

#include "limits/limits.h"

int main() {
  if (fixture::steps(0, 3) != 3) {
    std::printf("failed: three steps lead from 0 to 3\n");
    return 1;
  }
  return 0;
}
