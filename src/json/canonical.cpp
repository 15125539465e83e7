// The walk's handler that writes the canonical encoding: a value is written as the writer would
// write it once read, without building it. Arrays stream through; an object's members are
// written as they come and, when their keys do not already ascend, put in order as spans of
// text when it closes.
#include <cstring>
#include <span>

#include "json/reader.h"
#include "json/walk.h"
#include "json/writer.h"

namespace vesk_service::json {
namespace {

// An object's text up to this size is put in order through a copy on the stack.
constexpr std::size_t SMALL_COPY = 4096;

}  // namespace

class CanonicalWriter {
 public:
  static constexpr bool BUDGETED = true;
  struct Frame {
    std::size_t content_begin;  // just past the object's '{'
    std::size_t base;           // where its members begin on the reader's member_texts_
    bool ascending;
  };

  // The canonical text is about as long as what it is read from, a little longer where floats
  // are written out in full: room for twice that costs address space only, and spares a copy.
  explicit CanonicalWriter(Reader& reader)
      : reader_(reader),
        texts_(reader.member_texts_),
        out_(2 * (reader.body_.size() - reader.offset_) + INITIAL_OUTPUT_CAPACITY) {}

  // The text, now owned by the arena; `received` is what it was read from.
  CanonicalText finish(std::string_view received) {
    const std::size_t size = out_.size();
    const std::string_view written(out_.move_into(reader_.arena_, 0), size);
    return CanonicalText(written, outer_members_, outer_count_, received);
  }

  Frame open(bool object) {
    out_.put(object ? '{' : '[');
    return Frame{out_.size(), texts_.size(), true};
  }
  void close(bool object, Frame frame) {
    if (object) close_object(frame);
    out_.put(object ? '}' : ']');
  }
  void literal(std::string_view word) { out_.put(word); }
  bool number();
  // Once written, a value's decoded content is of no more use: its room is given back, so that
  // text with many escapes touches no more memory than its longest string needs.
  bool string() {
    const std::size_t decoded = reader_.decoded_.size();
    std::string_view content;
    if (!write_string(content)) return false;
    reader_.decoded_.truncate(decoded);
    return true;
  }
  bool key(Frame) {
    const auto begin = static_cast<std::uint32_t>(out_.size());
    std::string_view key;
    if (!write_string(key)) return false;
    out_.put(':');
    texts_.push(Reader::MemberText{key, begin, 0});
    return true;
  }
  void separator() { out_.put(','); }
  void end_element(Frame) {}
  void end_member(Frame& frame) {
    Reader::MemberText& member = texts_.back();
    member.end = static_cast<std::uint32_t>(out_.size());
    if (texts_.size() - frame.base > 1 && compare_keys((&member)[-1].key, member.key) >= 0) {
      frame.ascending = false;
    }
  }

 private:
  static bool is_canonical_as_written(const Reader::CommonNumber& number);
  bool write_string(std::string_view& content);
  void close_object(const Frame& frame);
  void sort_member_texts(const Frame& frame);
  void keep_member_order(const Frame& frame);

  Reader& reader_;
  Stack<Reader::MemberText, 16>& texts_;
  InlineBuffer<512> out_;
  Buffer aside_;  // a large object's text while its members are put in order
  // The outermost object's members in key order, when they are left where they were written.
  const CanonicalText::Span* outer_members_ = nullptr;
  std::size_t outer_count_ = 0;
};

// A string with no escape is already canonical as written: it holds no quote, backslash or
// control byte. One with escapes is decoded and encoded again. `content` receives the decoded
// text.
bool CanonicalWriter::write_string(std::string_view& content) {
  const std::size_t quote = reader_.offset_ - 1;
  if (!reader_.read_string(content)) return false;
  const std::string_view body = reader_.body_;
  if (content.data() >= body.data() && content.data() <= body.data() + body.size()) {
    out_.put(body.substr(quote, reader_.offset_ - quote));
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
bool CanonicalWriter::is_canonical_as_written(const Reader::CommonNumber& number) {
  const Reader::NumberParts& parts = number.parts;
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
  const std::size_t start = reader_.offset_;
  Reader::CommonNumber common;
  if (reader_.scan_common_number(common) && is_canonical_as_written(common)) {
    reader_.offset_ = common.end;
    out_.put(reader_.body_.substr(start, common.end - start));
    return true;
  }
  JsonValue number;
  if (!reader_.read_number(number)) return false;
  if (const std::optional<double> value = number.as_float()) {
    out_.commit(json::write_float(*value, out_.room(FLOAT_TEXT_SIZE)));
  } else {
    out_.put(reader_.body_.substr(start, reader_.offset_ - start));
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
  const std::span<const Reader::MemberText> members(texts_.data() + frame.base,
                                                    texts_.size() - frame.base);
  std::uint32_t* const order = reader_.order_room(members.size());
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
  visit_in_key_order(members, order, [&](const Reader::MemberText& member) {
    if (!first) out_.put(',');
    first = false;
    out_.put(std::string_view(aside + (member.begin - content_begin), member.end - member.begin));
  });
}

// Keeps the places of the outermost object's members in key order, the last of each repeated
// key only; the text stays as written.
void CanonicalWriter::keep_member_order(const Frame& frame) {
  const std::span<const Reader::MemberText> members(texts_.data() + frame.base,
                                                    texts_.size() - frame.base);
  auto* const spans = reader_.arena_.allocate<CanonicalText::Span>(members.size());
  std::size_t kept = 0;
  visit_in_key_order(members, reader_.order_room(members.size()),
                     [&](const Reader::MemberText& member) {
                       spans[kept++] = CanonicalText::Span{member.begin, member.end};
                     });
  outer_members_ = spans;
  outer_count_ = kept;
}

bool Reader::read_canonical(CanonicalText& out) {
  peek();  // the text received begins at the value's first byte
  const std::size_t start = offset_;
  CanonicalWriter writer(*this);
  if (!walk(writer)) return false;
  out = writer.finish(body_.substr(start, offset_ - start));
  return true;
}

}  // namespace vesk_service::json
