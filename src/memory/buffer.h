// Buffer: bytes that grow at their end, the one growable store of the project. The JSON reader's
// stacks, its canonical text, the writer's output and vesk-ctl's input are all Buffers. Small
// contents stay in inline room; larger ones move to pages of their own, mapped straight from the
// system, which double as they grow and go back whole when the buffer dies, or live on in an arena
// that adopts them. One thread; not copyable or movable (the contents may be inline).
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace vesk_service::memory {

class Arena;

class Buffer {
 public:
  // Growth maps at least `expected` bytes the first time the contents outgrow the inline room:
  // pages never touched cost address space only, so a generous guess spares copies.
  explicit Buffer(std::size_t expected = 0) : expected_(expected) {}
  // Most buffers never leave their inline room: then there is nothing to give back.
  ~Buffer() {
    if (block_ != nullptr) release();
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

  // Room for `size` more bytes at the end; commit() the end of what was written there.
  char* room(std::size_t size) {
    if (capacity_ - size_ < size) grow(size);
    return data_ + size_;
  }
  void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_); }
  void put(char byte) {
    *room(1) = byte;
    ++size_;
  }
  void put(std::string_view text) {
    if (text.empty()) return;  // an empty view may have no data at all
    std::memcpy(room(text.size()), text.data(), text.size());
    size_ += text.size();
  }
  void truncate(std::size_t size) { size_ = size; }

  // Moves the bytes from `base` on into `arena`, then truncates to `base`; returns where they
  // now are. The pages themselves go over when they hold exactly those bytes, otherwise a copy.
  char* move_into(Arena& arena, std::size_t base);

 protected:
  Buffer(char* inline_room, std::size_t inline_size, std::size_t expected)
      : data_(inline_room),
        capacity_(inline_size),
        expected_(expected),
        inline_(inline_room),
        inline_size_(inline_size) {}

 private:
  friend class Arena;
  void grow(std::size_t size);
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t expected_ = 0;
  char* inline_ = nullptr;
  std::size_t inline_size_ = 0;
  char* block_ = nullptr;  // the mapping; data_ follows a header an arena uses on adoption
  std::size_t block_size_ = 0;
};

// A Buffer whose first INLINE bytes need no pages at all.
template <std::size_t INLINE>
class InlineBuffer : public Buffer {
 public:
  explicit InlineBuffer(std::size_t expected = 0) : Buffer(room_, INLINE, expected) {}

 private:
  alignas(16) char room_[INLINE];
};

// A stack of trivially copyable items in an InlineBuffer.
template <class T, std::size_t INLINE>
class Stack {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit Stack(std::size_t expected_items = 0) : bytes_(expected_items * sizeof(T)) {}

  // Valid until the next push.
  T* data() const { return reinterpret_cast<T*>(bytes_.data()); }
  std::size_t size() const { return bytes_.size() / sizeof(T); }
  bool empty() const { return bytes_.size() == 0; }
  T& back() const { return data()[size() - 1]; }
  void push(const T& item) {
    char* const at = bytes_.room(sizeof(T));
    std::memcpy(at, &item, sizeof(T));
    bytes_.commit(at + sizeof(T));
  }
  void pop() { bytes_.truncate(bytes_.size() - sizeof(T)); }
  void truncate(std::size_t size) { bytes_.truncate(size * sizeof(T)); }
  // The items from `base` on, moved into `arena` (see Buffer::move_into()).
  T* move_into(Arena& arena, std::size_t base) {
    return reinterpret_cast<T*>(bytes_.move_into(arena, base * sizeof(T)));
  }

 private:
  InlineBuffer<INLINE * sizeof(T)> bytes_;
};

}  // namespace vesk_service::memory
