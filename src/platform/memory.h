// Memory straight from the system, pages for keys, and wiping what must not linger in memory.
// Any thread.
#pragma once

#include <cstddef>
#include <utility>

namespace vesk_service::platform {

// Memory straight from the system, zeroed, given back whole by unmap_pages(). Large blocks are
// backed by huge pages where the system offers them (Linux), so that filling them costs few
// faults. Ends the process when the system has no memory left, as a failed operator new would.
char* map_pages(std::size_t size);
void unmap_pages(char* block, std::size_t size);

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not leave out, for
// secrets that must not linger in memory.
void wipe(void* data, std::size_t size);

// Pages of their own for keys: locked against swapping where the system allows it (a failure to
// lock is not an error; the process may lack the right), left out of core dumps where the
// system has that notion, zeroed when made, wiped and given back when the object goes.
// Move-only; one owner at a time.
class KeyPages {
 public:
  explicit KeyPages(std::size_t size);
  ~KeyPages();
  KeyPages(KeyPages&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  KeyPages& operator=(KeyPages&&) = delete;
  KeyPages(const KeyPages&) = delete;
  KeyPages& operator=(const KeyPages&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_;
  std::size_t size_;
};

}  // namespace vesk_service::platform
