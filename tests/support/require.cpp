/*
 * On a false check prints `what`, bounded by its length, to standard error, then aborts.
 */
#include "support/require.h"

#include <cstdio>
#include <cstdlib>

namespace vesk_service::testing {

void require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "requirement broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace vesk_service::testing
