// The one walk of the JSON grammar, private to the json module. It is iterative, with an
// explicit stack of the open containers, so that a skipped value may nest without limit. It owns
// nesting, commas, colons, the budget and where every error of the grammar is reported; a
// handler only sees what is met, in order, and decides what becomes of it:
//
//   BUDGETED             whether containers take a unit of the nesting budget
//   Frame                what the handler keeps for each open container (trivially copyable)
//   open(object)         '[' or '{' was consumed; returns the container's frame
//   close(object, frame) its ']' or '}' was consumed: the container is the value just read
//                        (false after recording an error)
//   literal(word)        the literal was read
//   number()             a number begins at the offset: read it (false after an error)
//   string()             a string's opening quote was consumed: read it (likewise)
//   key(frame)           a member's key's opening quote was consumed: read it (likewise)
//   separator()          a further element or member begins
//   end_element(frame)   a value was read in an array
//   end_member(frame)    a value was read in an object
//
// and, for a handler that reads values whole itself (a record's fields), which then needs no
// literal(), number() or string():
//
//   take(next)           a value begins with the byte `next`, not consumed: Take::Walk leaves it
//                        to the walk (only an array or object may be left), Take::Whole says the
//                        handler has read it, Take::Refused that it has recorded an error
//   full(frame)          whether an array holds every element it takes: only its end may follow
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/cursor.h"
#include "json/writer.h"
#include "memory/buffer.h"

namespace vesk_service::json {

enum class Take : std::uint8_t { Walk, Whole, Refused };

template <class Handler>
concept TakesValues = requires(Handler& handler) {
  { handler.take(0) } -> std::same_as<Take>;
};
template <class Handler>
concept BoundsArrays = requires(Handler& handler, typename Handler::Frame& frame) {
  { handler.full(frame) } -> std::same_as<bool>;
};

template <class Handler>
bool walk(Cursor& cursor, Handler& handler) {
  using Frame = typename Handler::Frame;
  struct Open {
    Frame frame;
    bool object;
  };
  memory::Stack<Open, 16> open;
  Open* top = nullptr;  // the innermost open container, the last on `open`
  const auto enter = [&] {
    if constexpr (Handler::BUDGETED) {
      return cursor.open_container();
    } else {
      cursor.advance();
      return true;
    }
  };
  const auto leave = [&](bool object, Frame& frame) {
    if constexpr (Handler::BUDGETED) {
      cursor.close_container();
    } else {
      cursor.advance();
    }
    return handler.close(object, frame);
  };
  const auto begin_member = [&](Frame& frame) { return handler.key(frame) && cursor.read_colon(); };
  const auto next_element = [&](Frame& frame, bool& more) {
    if constexpr (BoundsArrays<Handler>) {
      if (handler.full(frame)) {
        more = false;
        return cursor.end_full_array();
      }
    }
    return cursor.next_element(false, more);
  };
  for (;;) {
    // A value begins here, in an object after its member's key: the key is read here alone, so
    // that the handler's key() is written once.
    if (top != nullptr && top->object && !begin_member(top->frame)) return false;
    int next = Cursor::END;
    if (!cursor.peek_value(next)) return false;
    Take take = Take::Walk;
    if constexpr (TakesValues<Handler>) take = handler.take(next);
    if (take == Take::Refused) return false;
    if (take == Take::Walk) {
      if (next == '[' || next == '{') {
        const bool object = next == '{';
        if (!enter()) return false;
        Frame frame = handler.open(object);
        bool more = false;
        if (!(object ? cursor.next_member(true, more) : cursor.next_element(true, more))) {
          return false;
        }
        if (more) {
          open.push(Open{frame, object});
          top = &open.back();
          continue;
        }
        if (!leave(object, frame)) return false;
      } else if constexpr (!TakesValues<Handler>) {
        switch (next) {
          case 'n':
          case 't':
          case 'f': {
            const std::string_view word = Cursor::literal_word(next);
            if (!cursor.read_literal(word)) return false;
            handler.literal(word);
            break;
          }
          case '"':
            cursor.advance();
            if (!handler.string()) return false;
            break;
          default:
            if (next != '-' && !Cursor::is_digit(next)) return cursor.fail_unexpected_byte();
            if (!handler.number()) return false;
        }
      }
    }
    // A value is complete: close every container that ends here, then go on with the next
    // element or member of the innermost one still open.
    for (;;) {
      if (top == nullptr) return true;
      bool more = false;
      if (top->object) {
        handler.end_member(top->frame);
        if (!cursor.next_member(false, more)) return false;
      } else {
        handler.end_element(top->frame);
        if (!next_element(top->frame, more)) return false;
      }
      if (more) break;
      Open closed = *top;
      open.pop();
      top = open.empty() ? nullptr : &open.back();
      if (!leave(closed.object, closed.frame)) return false;
    }
    handler.separator();
  }
}

// The walk's clients, each reading one whole value at the cursor.

// Builds the value, taking budget for each array and object.
bool read_value(Cursor& cursor, JsonValue& out);
// Writes the value in its canonical encoding (see writer.h) instead of building it: the text
// lives in the arena, and each object's members are sorted as spans of text when it closes; a
// large outermost object's only by their places. Refuses exactly what read_value() refuses, at
// the same places, with the same budget.
bool write_canonical(Cursor& cursor, CanonicalText& out);
// Checks the syntax only: strings are not tested for UTF-8 or surrogate pairing, numbers are not
// converted, nesting is unlimited and costs no budget.
bool skip_value(Cursor& cursor);
// Describes the value for a type error ("integer `1`", "sequence"), reading a literal, number or
// string but not an array or object.
bool describe_value(Cursor& cursor, std::string& out);

// Room in `room` for sorting `count` members by position (see visit_in_key_order()).
inline std::uint32_t* order_room(memory::Buffer& room, std::size_t count) {
  if (count <= SMALL_OBJECT) return nullptr;
  room.truncate(0);
  return reinterpret_cast<std::uint32_t*>(room.room(count * sizeof(std::uint32_t)));
}

}  // namespace vesk_service::json
