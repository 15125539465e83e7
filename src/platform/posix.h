// Fallbacks of the system files for what one system can do in one call and the other cannot.
// Inside the platform module only.
#pragma once

#include <cstddef>

namespace vesk_service::platform {

// Marks descriptors from `first` up to the process's limit close-on-exec, one call each.
void mark_close_on_exec_from(int first);

// Keeps the pages at `block` out of core dumps where the system has that notion (Linux).
void exclude_from_core_dumps(char* block, std::size_t size);

}  // namespace vesk_service::platform
