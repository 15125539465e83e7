// The walk's handler that writes the canonical encoding: a value is written as the writer would
// write it once read, without building it. Arrays stream through; an object's members are
// written as they come and, when their keys do not already ascend, put in order as spans of
// text when it closes.
#include <cstring>
#include <span>

#include "json/cursor.h"
#include "json/reader.h"
#include "json/walk.h"
#include "json/writer.h"

namespace vesk_service::json {
namespace {

// An object's text up to this size is put in order through a copy on the stack.
constexpr std::size_t SMALL_COPY = 4096;

// Where a member of an open object lies in the canonical text.
struct MemberText {
  std::string_view key;
  std::uint32_t begin;  // the key's opening quote
  std::uint32_t end;    // just past the value
};

class CanonicalWriter {
 public:
  static constexpr bool BUDGETED = true;
  struct Frame {
    std::size_t content_begin;  // just past the object's '{'
    std::size_t base;           // where its members begin on texts_
    bool ascending;
  };

  // The canonical text is about as long as what it is read from, a little longer where floats
  // are written out in full: room for twice that costs address space only, and spares a copy.
  // The member stack is sized as the value builder's is (see reader.cpp).
  explicit CanonicalWriter(Cursor& cursor)
      : cursor_(cursor),
        texts_(cursor.body().size() / 4 + 1),
        out_(2 * (cursor.body().size() - cursor.offset()) + INITIAL_OUTPUT_CAPACITY) {}

  // The text, now owned by the arena; `received` is what it was read from.
  CanonicalText finish(std::string_view received) {
    const std::size_t size = out_.size();
    const std::string_view written(out_.move_into(cursor_.arena(), 0), size);
    return CanonicalText(written, outer_members_, outer_count_, received);
  }

  Frame open(bool object) {
    out_.put(object ? '{' : '[');
    return Frame{out_.size(), texts_.size(), true};
  }
  bool close(bool object, Frame frame) {
    if (object) close_object(frame);
    out_.put(object ? '}' : ']');
    return true;
  }
  void literal(std::string_view word) { out_.put(word); }
  bool number();
  // Once written, a value's decoded content is of no more use: its room is given back, so that
  // text with many escapes touches no more memory than its longest string needs.
  bool string() {
    const std::size_t decoded = cursor_.decoded_size();
    std::string_view content;
    if (!write_string(content)) return false;
    cursor_.drop_decoded(decoded);
    return true;
  }
  bool key(Frame) {
    const auto begin = static_cast<std::uint32_t>(out_.size());
    std::string_view key;
    if (!write_string(key)) return false;
    out_.put(':');
    texts_.push(MemberText{key, begin, 0});
    return true;
  }
  void separator() { out_.put(','); }
  void end_element(Frame) {}
  void end_member(Frame& frame) {
    MemberText& member = texts_.back();
    member.end = static_cast<std::uint32_t>(out_.size());
    if (texts_.size() - frame.base > 1 && compare_keys((&member)[-1].key, member.key) >= 0) {
      frame.ascending = false;
    }
  }

 private:
  static bool is_canonical_as_written(const CommonNumber& number);
  bool write_string(std::string_view& content);
  void close_object(const Frame& frame);
  void sort_member_texts(const Frame& frame);
  void keep_member_order(const Frame& frame);

  Cursor& cursor_;
  memory::Stack<MemberText, 16> texts_;  // the members of the open objects
  memory::InlineBuffer<512> out_;
  memory::Buffer aside_;  // a large object's text while its members are put in order
  memory::Buffer order_;  // positions for sorting a large object
  // The outermost object's members in key order, when they are left where they were written.
  const CanonicalText::Span* outer_members_ = nullptr;
  std::size_t outer_count_ = 0;
};

// A string with no escape is already canonical as written: it holds no quote, backslash or
// control byte. One with escapes is decoded and encoded again. `content` receives the decoded
// text.
bool CanonicalWriter::write_string(std::string_view& content) {
  const std::size_t quote = cursor_.offset() - 1;
  if (!cursor_.read_string(content)) return false;
  const std::string_view body = cursor_.body();
  if (content.data() >= body.data() && content.data() <= body.data() + body.size()) {
    out_.put(body.substr(quote, cursor_.offset() - quote));
    return true;
  }
  out_.commit(json::write_string(content, out_.room(2 + 6 * content.size())));
  return true;
}

// Whether a number of the common shape is already written as the writer would write it, with no
// need to convert it: an integer within range other than -0; or a fraction without exponent of
// at most 15 digits, no trailing zero, laid out positionally. Such a fraction converts with one
// rounding of exact operands, so it comes back as the nearest double, whose shortest digits are
// those written.
bool CanonicalWriter::is_canonical_as_written(const CommonNumber& number) {
  const NumberParts& parts = number.parts;
  if (!parts.is_float) {
    if (!parts.negative) return true;
    return parts.significand != 0 && parts.significand <= (std::uint64_t{1} << 63);
  }
  return !number.exponent_part && parts.significand != 0 && number.digits <= 15 &&
         !number.fraction_trailing_zero && is_positional(number.leading_exponent);
}

// An integer is canonical as written (no leading zeros, no sign on zero but "-0", which reads
// as a float); so is a short plain fraction (see is_canonical_as_written()). Any other float is
// converted and written in its one form.
bool CanonicalWriter::number() {
  const std::size_t start = cursor_.offset();
  CommonNumber common;
  if (cursor_.scan_common_number(common) && is_canonical_as_written(common)) {
    cursor_.move_to(common.end);
    out_.put(cursor_.body().substr(start, common.end - start));
    return true;
  }
  JsonValue number;
  if (!cursor_.read_number(number)) return false;
  if (const std::optional<double> value = number.as_float()) {
    out_.commit(json::write_float(*value, out_.room(FLOAT_TEXT_SIZE)));
  } else {
    out_.put(cursor_.body().substr(start, cursor_.offset() - start));
  }
  return true;
}

// Keys written by a canonical encoder already ascend: then the text stands as written. A large
// outermost object is not copied to be sorted (that would double what a body costs): its
// members are put in order as the text is passed on.
void CanonicalWriter::close_object(const Frame& frame) {
  if (!frame.ascending) {
    if (frame.content_begin == 1 && out_.size() - frame.content_begin > SMALL_COPY) {
      keep_member_order(frame);
    } else {
      sort_member_texts(frame);
    }
  }
  texts_.truncate(frame.base);
}

// Writes the members again in key order, the last of each repeated key only, from a copy of
// their text.
void CanonicalWriter::sort_member_texts(const Frame& frame) {
  const std::span<const MemberText> members(texts_.data() + frame.base, texts_.size() - frame.base);
  std::uint32_t* const order = order_room(order_, members.size());
  // The copy goes on the stack when it is small, as nearly every object is, otherwise into pages
  // kept for the next large object.
  const std::size_t content_begin = frame.content_begin;
  const std::size_t content_size = out_.size() - content_begin;
  char small_copy[SMALL_COPY];
  char* aside = small_copy;
  if (content_size > SMALL_COPY) {
    aside_.truncate(0);
    aside = aside_.room(content_size);
  }
  std::memcpy(aside, out_.data() + content_begin, content_size);
  out_.truncate(content_begin);
  bool first = true;
  visit_in_key_order(members, order, [&](const MemberText& member) {
    if (!first) out_.put(',');
    first = false;
    out_.put(std::string_view(aside + (member.begin - content_begin), member.end - member.begin));
  });
}

// Keeps the places of the outermost object's members in key order, the last of each repeated
// key only; the text stays as written.
void CanonicalWriter::keep_member_order(const Frame& frame) {
  const std::span<const MemberText> members(texts_.data() + frame.base, texts_.size() - frame.base);
  auto* const spans = cursor_.arena().allocate<CanonicalText::Span>(members.size());
  std::size_t kept = 0;
  visit_in_key_order(members, order_room(order_, members.size()), [&](const MemberText& member) {
    spans[kept++] = CanonicalText::Span{member.begin, member.end};
  });
  outer_members_ = spans;
  outer_count_ = kept;
}

// Any value but a literal, which begins at `start`.
[[gnu::noinline]] bool write_canonical_text(Cursor& cursor, std::size_t start, CanonicalText& out) {
  CanonicalWriter writer(cursor);
  if (!walk(cursor, writer)) return false;
  out = writer.finish(cursor.body().substr(start, cursor.offset() - start));
  return true;
}

}  // namespace

[[gnu::hot]] bool write_canonical(Cursor& cursor, CanonicalText& out) {
  // The text received begins at the value's first byte.
  const int first = cursor.peek();
  const std::size_t start = cursor.offset();
  // A literal is its own canonical text (a payload of null, above all): it needs no writer, nor
  // the writer's code in the way. The walk would read it with the same call.
  if (!Cursor::begins_literal(first)) return write_canonical_text(cursor, start, out);
  const std::string_view word = Cursor::literal_word(first);
  if (!cursor.read_literal(word)) return false;
  out = CanonicalText(cursor.body().substr(start, word.size()));
  return true;
}

Result<CanonicalText> read_canonical(std::string_view body, memory::Arena& arena) {
  Cursor cursor(body, arena);
  CanonicalText text;
  if (!write_canonical(cursor, text) || !cursor.finish()) {
    return vesk_service::fail(cursor.error().description());
  }
  return text;
}

}  // namespace vesk_service::json
