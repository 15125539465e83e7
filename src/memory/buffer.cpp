#include "memory/buffer.h"

#include <algorithm>

#include "memory/arena.h"
#include "platform/memory.h"

namespace vesk_service::memory {

void Buffer::release() { platform::unmap_pages(block_, block_size_); }

// Doubles, or maps what is expected when that is more, so that a buffer sized by a good guess
// never copies.
void Buffer::grow(std::size_t size) {
  const std::size_t wanted = std::max({capacity_ * 2, size_ + size, expected_});
  const std::size_t block_size = Arena::whole_pages(Arena::HEADER + wanted);
  char* const block = platform::map_pages(block_size);
  if (size_ > 0) std::memcpy(block + Arena::HEADER, data_, size_);
  platform::unmap_pages(block_, block_size_);
  block_ = block;
  block_size_ = block_size;
  data_ = block + Arena::HEADER;
  capacity_ = block_size - Arena::HEADER;
}

char* Buffer::move_into(Arena& arena, std::size_t base) {
  if (base == 0 && block_ != nullptr) {
    char* const moved = data_;
    arena.adopt(*this);
    return moved;
  }
  const std::size_t count = size_ - base;
  char* const moved = arena.allocate_bytes(count);
  if (count > 0) std::memcpy(moved, data_ + base, count);
  size_ = base;
  return moved;
}

}  // namespace vesk_service::memory
