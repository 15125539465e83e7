// The reader's canonical encoding: a value is written as the writer would write it once read,
// without building it. Arrays stream through; an object's members are written as they come and,
// when their keys do not already ascend, put in order as spans of text when it closes. The
// grammar and every refusal are those of reader.cpp, in the same order.
#include <algorithm>
#include <cstring>

#include "json/reader.h"
#include "json/writer.h"

namespace vesk_service::json {

// Growable text: inline for a small value, then pages the arena takes when the text is done.
class Reader::Text {
 public:
  // `expected`: how much the whole text is likely to take once it outgrows the inline room.
  explicit Text(std::size_t expected) : expected_(expected) {}
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  std::size_t size() const { return size_; }
  char* data() { return data_; }
  // Room for `size` more bytes at the end; commit() what was written there.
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
    if (text.empty()) return;
    std::memcpy(room(text.size()), text.data(), text.size());
    size_ += text.size();
  }
  void truncate(std::size_t size) { size_ = size; }
  // The text, now owned by the arena.
  std::string_view finish(Arena& arena) {
    if (data_ == inline_) return arena.copy(std::string_view(data_, size_));
    arena.adopt(pages_);
    return {data_, size_};
  }

 private:
  void grow(std::size_t size) {
    const std::size_t wanted = std::max({capacity_ * 2, size_ + size, expected_});
    if (data_ == inline_) {
      pages_.grow(wanted, 0);
      std::memcpy(pages_.data(), inline_, size_);
    } else {
      pages_.grow(wanted, size_);
    }
    data_ = pages_.data();
    capacity_ = pages_.capacity();
  }

  static constexpr std::size_t INLINE = 512;
  char inline_[INLINE];
  char* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = INLINE;
  std::size_t expected_;
  PageBuffer pages_;
};

namespace {

constexpr std::size_t SMALL_COPY = 4096;

}  // namespace

bool Reader::read_canonical(CanonicalText& out) {
  // The canonical text is about as long as what it is read from, a little longer where floats
  // are written out in full: room for twice that costs address space only, and spares a copy.
  Text text(2 * (body_.size() - offset_) + INITIAL_OUTPUT_CAPACITY);
  outer_count_ = 0;
  if (!write_value(text)) return false;
  const std::string_view written = text.finish(arena_);
  out = outer_count_ == 0 ? CanonicalText(written)
                          : CanonicalText(written, outer_members_, outer_count_);
  return true;
}

bool Reader::write_value(Text& out) {
  switch (peek()) {
    case END:
      return fail(SyntaxError::EofWhileParsingValue);
    case 'n':
      out.put("null");
      return read_literal("null");
    case 't':
      out.put("true");
      return read_literal("true");
    case 'f':
      out.put("false");
      return read_literal("false");
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return write_number(out);
    case '"': {
      advance();
      std::string_view content;
      return write_string(out, content);
    }
    case '[':
      return write_array(out);
    case '{':
      return write_object(out);
    default:
      return fail_past_peek(SyntaxError::ExpectedValue);
  }
}

// A string with no escape is already canonical as written: it holds no quote, backslash or
// control byte. One with escapes is decoded and encoded again. `content` receives the decoded
// text.
bool Reader::write_string(Text& out, std::string_view& content) {
  const std::size_t quote = offset_ - 1;
  if (!read_string(content)) return false;
  const char* const body_begin = body_.data();
  if (content.data() >= body_begin && content.data() <= body_begin + body_.size()) {
    out.put(body_.substr(quote, offset_ - quote));
    return true;
  }
  out.commit(json::write_string(content, out.room(2 + 6 * content.size())));
  return true;
}

// Whether a number of the common shape is already written as the writer would write it, with no
// need to convert it: an integer within range other than -0; or a fraction without exponent of
// at most 15 digits, no trailing zero and a first digit no lower than the fifth decimal place.
// Such a fraction converts with one rounding of exact operands, so it comes back as the nearest
// double, whose shortest digits are those written, laid out positionally as written.
bool Reader::is_canonical_as_written(const CommonNumber& number) {
  const NumberParts& parts = number.parts;
  if (!parts.is_float) {
    if (!parts.negative) return true;
    return parts.significand != 0 && parts.significand <= (std::uint64_t{1} << 63);
  }
  return !number.exponent_part && parts.significand != 0 && number.digits <= 15 &&
         !number.fraction_trailing_zero &&
         (!number.integer_zero || number.fraction_leading_zeros <= 4);
}

// An integer is canonical as written (no leading zeros, no sign on zero but "-0", which reads
// as a float); so is a short plain fraction. Any other float is converted and written in its
// one form.
bool Reader::write_number(Text& out) {
  const std::size_t start = offset_;
  CommonNumber common;
  if (scan_common_number(common) && is_canonical_as_written(common)) {
    offset_ = common.end;
    out.put(body_.substr(start, offset_ - start));
    return true;
  }
  JsonValue number;
  if (!read_number(number)) return false;
  if (const std::optional<double> value = number.as_float()) {
    out.commit(json::write_float(*value, out.room(FLOAT_TEXT_SIZE)));
  } else {
    out.put(body_.substr(start, offset_ - start));
  }
  return true;
}

bool Reader::write_array(Text& out) {
  if (!enter_nesting()) return false;
  advance();
  out.put('[');
  bool more = false;
  for (bool first = true;; first = false) {
    if (!next_element(first, more)) return false;
    if (!more) break;
    if (!first) out.put(',');
    if (!write_value(out)) return false;
  }
  advance();
  leave_nesting();
  out.put(']');
  return true;
}

bool Reader::write_object(Text& out) {
  if (!enter_nesting()) return false;
  advance();
  out.put('{');
  const std::size_t content_begin = out.size();
  const std::size_t base = member_texts_.size();
  bool ascending = true;
  bool more = false;
  for (bool first = true;; first = false) {
    if (!next_member(first, more)) return false;
    if (!more) break;
    if (!first) out.put(',');
    const auto begin = static_cast<std::uint32_t>(out.size());
    std::string_view key;
    if (!write_string(out, key)) return false;
    out.put(':');
    if (!read_colon() || !write_value(out)) return false;
    if (!first && compare_keys(member_texts_.data()[member_texts_.size() - 1].key, key) >= 0) {
      ascending = false;
    }
    member_texts_.push(MemberText{key, begin, static_cast<std::uint32_t>(out.size())});
  }
  advance();
  leave_nesting();
  // Keys written by a canonical encoder already ascend: then the text stands as written. A large
  // outermost object is not copied to be sorted (that would double what a body costs): its
  // members are put in order as the text is passed on.
  if (!ascending) {
    if (content_begin == 1 && out.size() - content_begin > SMALL_COPY) {
      keep_member_order(base);
    } else {
      sort_member_texts(out, content_begin, base);
    }
  }
  member_texts_.truncate(base);
  out.put('}');
  return true;
}

// Writes the members again in key order, the last of each repeated key only, from a copy of
// their text.
void Reader::sort_member_texts(Text& out, std::size_t content_begin, std::size_t base) {
  const std::size_t count = member_texts_.size() - base;
  const std::span<const MemberText> members(member_texts_.data() + base, count);
  std::uint32_t* const order = order_room(count);

  // The copy goes on the stack when it is small, as nearly every object is, otherwise into pages
  // the reader keeps for the next large object.
  const std::size_t content_size = out.size() - content_begin;
  char small_copy[SMALL_COPY];
  char* aside = small_copy;
  if (content_size > SMALL_COPY) {
    aside_.grow(content_size, 0);
    aside = aside_.data();
  }
  std::memcpy(aside, out.data() + content_begin, content_size);
  out.truncate(content_begin);
  bool first = true;
  visit_in_key_order(members, order, [&](const MemberText& member) {
    if (!first) out.put(',');
    first = false;
    out.put(std::string_view(aside + (member.begin - content_begin), member.end - member.begin));
  });
}

// Keeps the places of the outermost object's members in key order, the last of each repeated
// key only; the text stays as written.
void Reader::keep_member_order(std::size_t base) {
  const std::size_t count = member_texts_.size() - base;
  const std::span<const MemberText> members(member_texts_.data() + base, count);
  auto* const spans = arena_.allocate<CanonicalText::Span>(count);
  std::size_t kept = 0;
  visit_in_key_order(members, order_room(count), [&](const MemberText& member) {
    spans[kept++] = CanonicalText::Span{member.begin, member.end};
  });
  outer_members_ = spans;
  outer_count_ = kept;
}

}  // namespace vesk_service::json
