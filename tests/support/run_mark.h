// Scratch folders carry the mark of the run that made them: "PID-START", the id of the process
// that made them and when it started (see processes.h), which together name one process even
// after its id is given to another. A folder's name holds the mark between its prefix and the
// random part ("/tmp/vesk-test.4242-1234567.Ab12Cd"), so that a later run of the suite
// (scripts/traces sweep) removes a leftover only once the run that made it has ended, and the
// check for traces tells another live run's folders from this one's. tests/support/run_mark.sh
// makes and reads the same names. Any thread.
#pragma once

#include <string>

namespace vesk_service::testing {

// This process's mark, worked out once: a child forked afterwards marks its folders with its
// parent's, as it must when it is the first process of a private PID namespace, whose id there
// is not the one the rest of the machine knows.
const std::string& run_mark();

// Makes a new folder `base`/`prefix`.MARK.XXXXXX (mkdtemp) with this process's mark and returns
// its path; empty when it cannot be made.
std::string make_marked_folder(const std::string& base, const std::string& prefix);

}  // namespace vesk_service::testing
