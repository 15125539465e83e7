#include "protocol/messages.h"

#include <array>
#include <optional>
#include <utility>

#include "json/reader.h"
#include "text/escape.h"

namespace vesk_service::protocol {
namespace {

using json::JsonValue;
using json::Reader;
using json::SyntaxError;
using json::ValueError;

constexpr std::array<IpcCommand, 4> ALL_COMMANDS = {IpcCommand::StartClash, IpcCommand::StopClash,
                                                    IpcCommand::GetStatus, IpcCommand::GetVersion};

// The request's fields in declaration order: the element order of the array form.
enum class Field : std::uint8_t { Id, Timestamp, Command, Payload, Signature };
// A piece of a large payload this long goes to the consumer alone rather than being gathered.
constexpr std::size_t SEPARATE_PIECE = 4096;

constexpr std::size_t FIELD_COUNT = 5;
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {"id", "timestamp", "command",
                                                                   "payload", "signature"};

constexpr std::array<std::string_view, 3> PAYLOAD_TEXT_FIELDS = {"bin_path", "config_dir",
                                                                 "log_file"};

// The name comes from the request and reaches the log: it is cut to a bounded length.
std::string unknown_variant_message(std::string_view name) {
  std::string names = "one of ";
  for (const IpcCommand command : ALL_COMMANDS) {
    if (command != ALL_COMMANDS.front()) names.append(", ");
    names.append("`").append(wire_name(command)).append("`");
  }
  const std::string_view shown = text::cut_to(name, text::QUOTE_LIMIT);
  std::string quoted(shown);
  text::append_cut_marker(name, shown, quoted);
  return json::value_message(ValueError::UnknownVariant, quoted, names);
}

// Describes the value at the reader's offset and refuses it as the wrong type.
bool fail_invalid_type(Reader& reader, std::string_view expected) {
  std::string found;
  if (!reader.describe_value(found)) return false;
  return reader.fail(json::value_message(ValueError::InvalidType, found, expected));
}

bool decode_text(Reader& reader, std::string_view& out) {
  int next = Reader::END;
  if (!reader.peek_value(next)) return false;
  if (next != '"') return fail_invalid_type(reader, "a string");
  reader.advance();
  return reader.read_string(out);
}

bool decode_timestamp(Reader& reader, std::uint64_t& out) {
  int next = Reader::END;
  if (!reader.peek_value(next)) return false;
  if (next != '-' && !(next >= '0' && next <= '9')) return fail_invalid_type(reader, "u64");
  JsonValue number;
  if (!reader.read_number(number)) return false;
  if (const auto value = number.as_unsigned()) {
    out = *value;
    return true;
  }
  const ValueError error =
      number.as_negative() ? ValueError::InvalidValue : ValueError::InvalidType;
  return reader.fail(json::value_message(error, json::describe(number), "u64"));
}

// Reads a command name whose opening quote has been consumed.
bool decode_command_name(Reader& reader, IpcCommand& out) {
  std::string_view name;
  if (!reader.read_string(name)) return false;
  for (const IpcCommand command : ALL_COMMANDS) {
    if (name == wire_name(command)) {
      out = command;
      return true;
    }
  }
  return reader.fail(unknown_variant_message(name));
}

// Either "Name" or {"Name":null}.
bool decode_command(Reader& reader, IpcCommand& out) {
  int next = Reader::END;
  if (!reader.peek_value(next)) return false;
  if (next == '"') {
    reader.advance();
    return decode_command_name(reader, out);
  }
  // The protocol's text differs here: any other value, even a valid one, is refused as none.
  if (next != '{') return reader.fail_unexpected_byte();
  if (!reader.open_container()) return false;
  if (reader.peek() != '"') return fail_invalid_type(reader, "variant identifier");
  reader.advance();
  if (!decode_command_name(reader, out) || !reader.read_colon()) return false;
  if (!reader.peek_value(next)) return false;
  if (next != 'n') return fail_invalid_type(reader, "unit");
  if (!reader.read_literal("null")) return false;
  next = reader.peek();
  // A second member is refused at its first byte, not past it.
  if (next == Reader::END) return reader.fail(SyntaxError::EofWhileParsingObject);
  if (next != '}') return reader.fail(SyntaxError::ExpectedValue);
  reader.close_container();
  return true;
}

bool decode_field(Reader& reader, Field field, IpcRequest& request) {
  switch (field) {
    case Field::Id:
      return decode_text(reader, request.id);
    case Field::Timestamp:
      return decode_timestamp(reader, request.timestamp);
    case Field::Command:
      return decode_command(reader, request.command);
    case Field::Payload:
      return reader.read_canonical(request.payload);
    case Field::Signature:
      return decode_text(reader, request.signature);
  }
  return false;
}

bool decode_object_form(Reader& reader, IpcRequest& request) {
  if (!reader.open_container()) return false;
  std::array<bool, FIELD_COUNT> set{};
  std::string_view key;
  bool more = false;
  for (bool first = true;; first = false) {
    if (!reader.next_member(first, more)) return false;
    if (!more) break;
    if (!reader.read_string(key)) return false;
    std::size_t index = 0;
    while (index < FIELD_COUNT && FIELD_NAMES[index] != key) ++index;
    if (index == FIELD_COUNT) {
      if (!reader.read_colon() || !reader.skip_value()) return false;
      continue;
    }
    if (set[index]) {
      reader.peek();  // the refusal lies past the white space after the key
      return reader.fail(json::value_message(ValueError::DuplicateField, key));
    }
    if (!reader.read_colon() || !decode_field(reader, static_cast<Field>(index), request)) {
      return false;
    }
    set[index] = true;
  }
  reader.close_container();
  for (std::size_t index = 0; index < FIELD_COUNT; ++index) {
    if (!set[index]) {
      return reader.fail(json::value_message(ValueError::MissingField, FIELD_NAMES[index]));
    }
  }
  return true;
}

bool decode_array_form(Reader& reader, IpcRequest& request) {
  if (!reader.open_container()) return false;
  bool more = false;
  for (std::size_t index = 0; index < FIELD_COUNT; ++index) {
    if (!reader.next_element(index == 0, more)) return false;
    if (!more) {
      reader.advance();
      return reader.fail(json::value_message(ValueError::InvalidLength, std::to_string(index),
                                             "struct IpcRequest with 5 elements"));
    }
    if (!decode_field(reader, static_cast<Field>(index), request)) return false;
  }
  // The protocol's texts differ here: after the fifth element, a further one is refused as
  // trailing characters rather than read.
  switch (reader.peek()) {
    case ']':
      reader.close_container();
      return true;
    case ',':
      reader.advance();
      return reader.fail_past_peek(reader.peek() == ']' ? SyntaxError::TrailingComma
                                                        : SyntaxError::TrailingCharacters);
    case Reader::END:
      return reader.fail_past_peek(SyntaxError::EofWhileParsingList);
    default:
      return reader.fail_past_peek(SyntaxError::TrailingCharacters);
  }
}

bool decode_request_value(Reader& reader, IpcRequest& request) {
  int next = Reader::END;
  if (!reader.peek_value(next)) return false;
  switch (next) {
    case '{':
      return decode_object_form(reader, request);
    case '[':
      return decode_array_form(reader, request);
    default:
      // The protocol's text differs at the first byte: any other value is of the wrong type.
      return fail_invalid_type(reader, "struct IpcRequest");
  }
}

// Returns the refusal message, or nothing when the value is a string now stored in out.
std::optional<std::string> take_text(const JsonValue& value, std::string& out) {
  const std::optional<std::string_view> text = value.as_string();
  if (!text) return json::value_message(ValueError::InvalidType, json::describe(value), "a string");
  out = *text;
  return std::nullopt;
}

std::optional<std::string> take_controller(const JsonValue& value,
                                           std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string text;
  if (auto error = take_text(value, text)) return error;
  out = std::move(text);
  return std::nullopt;
}

}  // namespace

std::string_view wire_name(IpcCommand command) {
  switch (command) {
    case IpcCommand::StartClash:
      return "StartClash";
    case IpcCommand::StopClash:
      return "StopClash";
    case IpcCommand::GetStatus:
      return "GetStatus";
    case IpcCommand::GetVersion:
      return "GetVersion";
  }
  return {};
}

IpcResponse IpcResponse::ok(std::string_view id, std::string_view message, json::JsonValue data) {
  return IpcResponse{std::string(id), true, std::string(message), data};
}

IpcResponse IpcResponse::error(std::string_view id, std::string_view message) {
  return IpcResponse{std::string(id), false, std::string(message), json::JsonValue()};
}

Result<IpcRequest> decode_request(std::string_view body, json::Arena& arena) {
  Reader reader(body, arena);
  IpcRequest request;
  if (!decode_request_value(reader, request) || !reader.finish()) {
    return fail(reader.error().description());
  }
  return request;
}

// Refusals here concern a value, not a text: they carry no position, so the description is the
// message alone.
Result<StartClashPayload> decode_start_payload(const json::JsonValue& value) {
  StartClashPayload payload;
  std::array<std::string*, 3> text_fields = {&payload.bin_path, &payload.config_dir,
                                             &payload.log_file};
  if (const std::optional<json::JsonObject> object = value.as_object()) {
    std::array<bool, 3> present{};
    // Members come in ascending key order, so the first bad member in that order is reported.
    for (const json::JsonMember& member : *object) {
      std::optional<std::string> error;
      if (member.key == "controller") {
        error = take_controller(member.value, payload.controller);
      }
      for (std::size_t i = 0; i < PAYLOAD_TEXT_FIELDS.size(); ++i) {
        if (member.key == PAYLOAD_TEXT_FIELDS[i]) {
          error = take_text(member.value, *text_fields[i]);
          present[i] = true;
        }
      }
      if (error) return fail(std::move(*error));
    }
    for (std::size_t i = 0; i < PAYLOAD_TEXT_FIELDS.size(); ++i) {
      if (!present[i]) {
        return fail(json::value_message(ValueError::MissingField, PAYLOAD_TEXT_FIELDS[i]));
      }
    }
    return payload;
  }
  if (const std::optional<json::JsonArray> elements = value.as_array()) {
    for (std::size_t i = 0; i < text_fields.size(); ++i) {
      if (i == elements->size()) {
        return fail(json::value_message(ValueError::InvalidLength, std::to_string(i),
                                        "struct StartClashPayload with 4 elements"));
      }
      if (auto error = take_text((*elements)[i], *text_fields[i])) return fail(std::move(*error));
    }
    if (elements->size() > 3) {
      if (auto error = take_controller((*elements)[3], payload.controller)) {
        return fail(std::move(*error));
      }
    }
    if (elements->size() > 4) {
      return fail(json::value_message(ValueError::InvalidLength, std::to_string(elements->size()),
                                      "fewer elements in array"));
    }
    return payload;
  }
  return fail(json::value_message(ValueError::InvalidType, json::describe(value),
                                  "struct StartClashPayload"));
}

void write_request(const IpcRequest& request, std::string_view signature, std::string& out,
                   const json::PieceConsumer* consume) {
  out.append(R"({"id":)");
  json::encode_string(request.id, out);
  out.append(R"(,"timestamp":)");
  json::encode_value(JsonValue(request.timestamp), out);
  out.append(R"(,"command":)");
  json::encode_string(wire_name(request.command), out);
  out.append(R"(,"payload":)");
  if (consume != nullptr && request.payload.size() >= json::PIECE_SIZE) {
    // A large payload goes over as it stands, never copied whole: its large pieces alone, the
    // small ones gathered.
    request.payload.for_each_piece([&](std::string_view piece) {
      if (piece.size() >= SEPARATE_PIECE) {
        if (!out.empty()) (*consume)(out);
        out.clear();
        (*consume)(piece);
        return;
      }
      out.append(piece);
      if (out.size() >= json::PIECE_SIZE) {
        (*consume)(out);
        out.clear();
      }
    });
  } else {
    request.payload.append_to(out);
  }
  out.append(R"(,"signature":)");
  json::encode_string(signature, out);
  out.push_back('}');
}

std::string encode_request(const IpcRequest& request) {
  std::string out;
  out.reserve(json::INITIAL_OUTPUT_CAPACITY + request.payload.size());
  write_request(request, request.signature, out);
  return out;
}

std::string encode_response(const IpcResponse& response) {
  std::string out;
  out.reserve(json::INITIAL_OUTPUT_CAPACITY);
  out.append(R"({"id":)");
  json::encode_string(response.id, out);
  out.append(response.success ? R"(,"success":true)" : R"(,"success":false)");
  out.append(R"(,"message":)");
  json::encode_string(response.message, out);
  out.append(R"(,"data":)");
  json::encode_value(response.data, out);
  out.push_back('}');
  return out;
}

}  // namespace vesk_service::protocol
