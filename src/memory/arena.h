// Arena: the memory of one request, its bytes and the values read from them, released in one
// step when the arena dies. Whatever points into it (a JsonValue and the texts it hands out, a
// frame's body) borrows from it and may not outlive it. The server reads each request's body into
// an arena of its own and decodes it into a second one, and keeps both for exactly that one
// request, so nothing read from a request outlives it; what must outlive it (a start request) is
// copied out into owning strings.
//
// Small requests fit in the inline first block; larger ones take chunks straight from the
// operating system, so that all of it goes back on release, whatever the allocator keeps.
// One thread; not copyable or movable (values point into the inline block).
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "memory/buffer.h"

namespace vesk_service::memory {

class Arena {
 public:
  // Provided, not defaulted, so that making an arena in place (optional::emplace()) does not
  // zero its inline block first.
  Arena() {}  // NOLINT(modernize-use-equals-default)
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Uninitialised room for `count` objects of T, aligned for it.
  template <class T>
  T* allocate(std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= ALIGNMENT);
    return reinterpret_cast<T*>(allocate_bytes(count * sizeof(T)));
  }
  char* allocate_bytes(std::size_t size) {
    const std::size_t rounded = (size + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    if (static_cast<std::size_t>(limit_ - cursor_) >= rounded) {
      char* place = cursor_;
      cursor_ += rounded;
      return place;
    }
    return allocate_from_new_chunk(rounded);
  }
  // A copy of text that lives as long as the arena.
  std::string_view copy(std::string_view text);

  // Takes over the pages of `buffer`, which is left empty in its inline room, until the arena
  // dies.
  void adopt(Buffer& buffer);

  // Bytes taken from the system so far: zero while the inline block is enough.
  std::size_t system_bytes() const { return system_bytes_; }

 private:
  friend class Buffer;
  static constexpr std::size_t ALIGNMENT = 8;
  // Enough for a small request's body and values together.
  static constexpr std::size_t INLINE_SIZE = 2048;
  // Every block from the system, a Buffer's too, opens with room for the arena's chain.
  static constexpr std::size_t HEADER = 16;
  static constexpr std::size_t PAGE = 4096;
  static std::size_t whole_pages(std::size_t size) { return (size + PAGE - 1) & ~(PAGE - 1); }

  char* allocate_from_new_chunk(std::size_t size);

  struct Chunk;
  Chunk* chunks_ = nullptr;
  std::size_t next_chunk_size_ = 0;
  std::size_t system_bytes_ = 0;
  alignas(ALIGNMENT) char inline_[INLINE_SIZE];
  char* cursor_ = inline_;
  char* limit_ = inline_ + INLINE_SIZE;
};

}  // namespace vesk_service::memory
