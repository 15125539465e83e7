// What the process does to itself before it trusts anything: no inherited descriptor passed on,
// standard streams that cannot be taken over, no core dumps, arguments hidden from process
// listings. Main thread, at start.
#pragma once

#include <optional>
#include <string>

#include "result.h"

namespace vesk_service::platform {

// Marks every descriptor above 2 close-on-exec, so that nothing the service's launcher left open
// reaches a child: only the standard streams do. None is closed, since a sanitizer or a library
// may hold one.
void close_inherited_descriptors_on_exec();

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so that nothing the
// process opens later takes their place (a socket on descriptor 2 would receive log lines).
Result<void> ensure_standard_streams();

// The value of the environment variable `name`, which then leaves the environment so that no
// child inherits it; none when it is unset or empty. Before any thread exists.
std::optional<std::string> take_from_environment(const char* name);

// Sets the core-dump limit to zero: a crash must not write the process's memory to disk.
Result<void> disable_core_dumps();

// Blanks the program's arguments, not its name, where process listings (ps, pkill -f) read
// them, so a command line that named a secret or a path is no longer visible once it has been
// read. Call from the main thread after copying what argv holds; argv[1..] are empty strings
// afterwards. Where the system keeps its own copy of the arguments this does nothing.
void hide_arguments(int argc, char** argv);

}  // namespace vesk_service::platform
