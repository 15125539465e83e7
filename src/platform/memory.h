// Memory straight from the system, and wiping what must not linger in it. Any thread.
#pragma once

#include <cstddef>

namespace vesk_service::platform {

// Memory straight from the system, zeroed, given back whole by unmap_pages(). Large blocks are
// backed by huge pages where the system offers them (Linux), so that filling them costs few
// faults. Ends the process when the system has no memory left, as a failed operator new would.
char* map_pages(std::size_t size);
void unmap_pages(char* block, std::size_t size);

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not leave out, for
// secrets that must not linger in memory.
void wipe(void* data, std::size_t size);

}  // namespace vesk_service::platform
