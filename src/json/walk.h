// The one walk of the JSON grammar, private to the json module. It is iterative, with an
// explicit stack of the open containers, so that a skipped value may nest without limit. It owns
// nesting, commas, colons, the budget and where every error of the grammar is reported; a
// handler only sees what is met, in order, and decides what becomes of it:
//
//   BUDGETED             whether containers take a unit of the nesting budget
//   Frame                what the handler keeps for each open container (trivially copyable)
//   open(object)         '[' or '{' was consumed; returns the container's frame
//   close(object, frame) its ']' or '}' was consumed: the container is the value just read
//   literal(word)        the literal was read
//   number()             a number begins at the offset: read it (false after an error)
//   string()             a string's opening quote was consumed: read it (likewise)
//   key(frame)           a member's key's opening quote was consumed: read it (likewise)
//   separator()          a further element or member begins
//   end_element(frame)   a value was read in an array
//   end_member(frame)    a value was read in an object
#pragma once

#include "json/reader.h"

namespace vesk_service::json {

template <class Handler>
bool Reader::walk(Handler& handler) {
  struct Open {
    typename Handler::Frame frame;
    bool object;
  };
  Stack<Open, 16> open;
  Open* top = nullptr;  // the innermost open container, the last on `open`
  const auto enter = [&] {
    if constexpr (Handler::BUDGETED) {
      return open_container();
    } else {
      advance();
      return true;
    }
  };
  const auto leave = [&](bool object, typename Handler::Frame& frame) {
    if constexpr (Handler::BUDGETED) {
      close_container();
    } else {
      advance();
    }
    handler.close(object, frame);
  };
  const auto begin_member = [&](typename Handler::Frame& frame) {
    return handler.key(frame) && read_colon();
  };
  for (;;) {
    // A value begins here.
    int next = END;
    if (!peek_value(next)) return false;
    switch (next) {
      case '[':
      case '{': {
        const bool object = next == '{';
        if (!enter()) return false;
        typename Handler::Frame frame = handler.open(object);
        bool more = false;
        if (!(object ? next_member(true, more) : next_element(true, more))) return false;
        if (more) {
          open.push(Open{frame, object});
          top = &open.back();
          if (object && !begin_member(top->frame)) return false;
          continue;
        }
        leave(object, frame);
        break;
      }
      case 'n':
      case 't':
      case 'f': {
        const std::string_view word = next == 'n' ? "null" : (next == 't' ? "true" : "false");
        if (!read_literal(word)) return false;
        handler.literal(word);
        break;
      }
      case '"':
        advance();
        if (!handler.string()) return false;
        break;
      default:
        if (next != '-' && !is_digit(next)) return fail_unexpected_byte();
        if (!handler.number()) return false;
    }
    // A value is complete: close every container that ends here, then go on with the next
    // element or member of the innermost one still open.
    for (;;) {
      if (top == nullptr) return true;
      bool more = false;
      if (top->object) {
        handler.end_member(top->frame);
        if (!next_member(false, more)) return false;
      } else {
        handler.end_element(top->frame);
        if (!next_element(false, more)) return false;
      }
      if (more) break;
      Open closed = *top;
      open.pop();
      top = open.empty() ? nullptr : &open.back();
      leave(closed.object, closed.frame);
    }
    handler.separator();
    if (top->object && !begin_member(top->frame)) return false;
  }
}

}  // namespace vesk_service::json
