#include "memory/arena.h"

#include <algorithm>

#include "platform/memory.h"

namespace vesk_service::memory {

// Heads every block from the system, so that an arena can chain and release them.
struct Arena::Chunk {
  Chunk* previous;
  std::size_t size;  // of the whole mapping
};

namespace {

static_assert(sizeof(void*) + sizeof(std::size_t) <= 16);
// Chunks double from the first size up to the last; pages never touched cost no memory, so a
// large chunk wastes only address space.
constexpr std::size_t FIRST_CHUNK = std::size_t{64} * 1024;
constexpr std::size_t LARGEST_CHUNK = std::size_t{16} * 1024 * 1024;

using platform::map_pages;
using platform::unmap_pages;

}  // namespace

[[gnu::hot]] Arena::~Arena() {
  while (chunks_ != nullptr) {
    Chunk* previous = chunks_->previous;
    unmap_pages(reinterpret_cast<char*>(chunks_), chunks_->size);
    chunks_ = previous;
  }
}

char* Arena::allocate_from_new_chunk(std::size_t size) {
  next_chunk_size_ =
      next_chunk_size_ == 0 ? FIRST_CHUNK : std::min(next_chunk_size_ * 2, LARGEST_CHUNK);
  const std::size_t chunk_size = whole_pages(HEADER + std::max(size, next_chunk_size_));
  char* block = map_pages(chunk_size);
  auto* chunk = reinterpret_cast<Chunk*>(block);
  chunk->previous = chunks_;
  chunk->size = chunk_size;
  chunks_ = chunk;
  system_bytes_ += chunk_size;
  char* place = block + HEADER;
  // A request larger than the usual chunk keeps the current chunk's free room for later ones.
  const auto left_here = static_cast<std::size_t>(limit_ - cursor_);
  if (chunk_size - HEADER - size >= left_here) {
    cursor_ = place + size;
    limit_ = block + chunk_size;
  }
  return place;
}

[[gnu::hot]] std::string_view Arena::copy(std::string_view text) {
  if (text.empty()) return {};
  char* place = allocate_bytes(text.size());
  std::memcpy(place, text.data(), text.size());
  return {place, text.size()};
}

[[gnu::hot]] void Arena::adopt(Buffer& buffer) {
  if (buffer.block_ == nullptr) return;
  auto* chunk = reinterpret_cast<Chunk*>(buffer.block_);
  chunk->previous = chunks_;
  chunk->size = buffer.block_size_;
  chunks_ = chunk;
  system_bytes_ += buffer.block_size_;
  buffer.block_ = nullptr;
  buffer.block_size_ = 0;
  buffer.data_ = buffer.inline_;
  buffer.size_ = 0;
  buffer.capacity_ = buffer.inline_size_;
}

}  // namespace vesk_service::memory
