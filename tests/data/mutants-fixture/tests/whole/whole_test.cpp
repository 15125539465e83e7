// Tests beyond the room's own, run only with the whole suite. With an argument, it waits for the
// count to come right, and so hangs on a wrong one: the suite must stop at the first failure
// rather than run into it.
#include <cstdio>

#include "limits/limits.h"

int main(int argc, char**) {
  if (argc > 1) {
    while (fixture::steps(0, 3) != 3) {
    }
    return 0;
  }
  if (fixture::steps(0, 3) != 3) {
    std::printf("failed: three steps lead from 0 to 3\n");
    return 1;
  }
  return 0;
}
