#include "protocol/messages.h"

#include <array>

#include "json/reader.h"
#include "json/record.h"
#include "memory/buffer.h"

namespace vesk_service::protocol {
namespace {

using json::JsonValue;

// In the declaration order of IpcCommand, which the unknown-variant error lists.
constexpr std::array<std::string_view, 4> COMMAND_NAMES = {"StartClash", "StopClash", "GetStatus",
                                                           "GetVersion"};
static_assert(COMMAND_NAMES.size() == static_cast<std::size_t>(IpcCommand::GetVersion) + 1);

// In declaration order: the element order of the array form.
constexpr json::Field REQUEST_FIELDS[] = {
    json::text_field<&IpcRequest::id>("id"),
    json::unsigned_field<&IpcRequest::timestamp>("timestamp"),
    json::name_field<&IpcRequest::command>("command", COMMAND_NAMES),
    json::canonical_field<&IpcRequest::payload>("payload"),
    json::text_field<&IpcRequest::signature>("signature"),
};
constexpr json::RecordFields<IpcRequest> REQUEST = {"struct IpcRequest", REQUEST_FIELDS};

// A start payload outlives the request it came in: it owns copies of its texts.
constexpr json::ValueField START_PAYLOAD_FIELDS[] = {
    json::owned_text_field<&StartClashPayload::bin_path>("bin_path"),
    json::owned_text_field<&StartClashPayload::config_dir>("config_dir"),
    json::owned_text_field<&StartClashPayload::log_file>("log_file"),
    json::owned_optional_text_field<&StartClashPayload::controller>("controller"),
};
constexpr json::ValueRecordFields<StartClashPayload> START_PAYLOAD = {"struct StartClashPayload",
                                                                      START_PAYLOAD_FIELDS};

// A piece of a large payload this long goes to the consumer alone rather than being gathered.
constexpr std::size_t SEPARATE_PIECE = 4096;
// Room on the stack for a reply or the parts of a request around its payload.
constexpr std::size_t SMALL_MESSAGE = 512;

}  // namespace

[[gnu::hot]] std::string_view wire_name(IpcCommand command) {
  return COMMAND_NAMES[static_cast<std::size_t>(command)];
}

[[gnu::hot]] IpcResponse IpcResponse::ok(std::string_view id, std::string_view message,
                                         json::JsonValue data) {
  return IpcResponse{std::string(id), true, std::string(message), data};
}

IpcResponse IpcResponse::error(std::string_view id, std::string_view message) {
  return IpcResponse{std::string(id), false, std::string(message), json::JsonValue()};
}

[[gnu::hot]] Result<IpcRequest> decode_request(std::string_view body, memory::Arena& arena) {
  return json::read_record<REQUEST>(body, arena);
}

// Refusals here concern a value, not a text: they carry no position, so the description is the
// message alone.
Result<StartClashPayload> decode_start_payload(const json::JsonValue& value) {
  return json::decode_record<START_PAYLOAD>(value);
}

namespace {

// What precedes the payload in a request's layout.
[[gnu::hot]] void put_request_head(const IpcRequest& request, memory::Buffer& out) {
  out.put(R"({"id":)");
  json::encode_string(request.id, out);
  out.put(R"(,"timestamp":)");
  json::encode_unsigned(request.timestamp, out);
  // A command's name is one of a few plain words: it needs no scan for bytes to escape.
  out.put(R"(,"command":")");
  out.put(wire_name(request.command));
  out.put(R"(","payload":)");
}

// What follows it.
[[gnu::hot]] void put_request_tail(std::string_view signature, memory::Buffer& out) {
  // The signing form's signature is empty.
  if (signature.empty()) {
    out.put(R"(,"signature":""})");
    return;
  }
  out.put(R"(,"signature":)");
  json::encode_string(signature, out);
  out.put('}');
}

}  // namespace

[[gnu::hot]] void write_request(const IpcRequest& request, std::string_view signature,
                                memory::Buffer& out) {
  put_request_head(request, out);
  request.payload.for_each_piece([&out](std::string_view piece) { out.put(piece); });
  put_request_tail(signature, out);
}

void write_request(const IpcRequest& request, std::string_view signature, std::string& out,
                   const json::PieceConsumer* consume) {
  memory::InlineBuffer<SMALL_MESSAGE> around;
  put_request_head(request, around);
  out.append(around.view());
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
  around.truncate(0);
  put_request_tail(signature, around);
  out.append(around.view());
}

std::string encode_request(const IpcRequest& request) {
  std::string out;
  out.reserve(json::INITIAL_OUTPUT_CAPACITY + request.payload.size());
  write_request(request, request.signature, out);
  return out;
}

[[gnu::hot]] std::string encode_response(const IpcResponse& response) {
  memory::InlineBuffer<SMALL_MESSAGE> out;
  out.put(R"({"id":)");
  json::encode_string(response.id, out);
  out.put(response.success ? R"(,"success":true)" : R"(,"success":false)");
  out.put(R"(,"message":)");
  json::encode_string(response.message, out);
  out.put(R"(,"data":)");
  json::encode_value(response.data, out);
  out.put('}');
  return std::string(out.view());
}

// Status requests are nearly all there are: their reply has one shape, written without a value.
// The data's keys are in their canonical order.
[[gnu::hot]] std::string encode_status_response(std::string_view id,
                                                std::optional<std::uint32_t> pid, bool running) {
  memory::InlineBuffer<SMALL_MESSAGE> out;
  out.put(R"({"id":)");
  json::encode_string(id, out);
  out.put(R"(,"success":true,"message":"OK","data":{"pid":)");
  if (pid) {
    json::encode_unsigned(*pid, out);
  } else {
    out.put("null");
  }
  out.put(running ? R"(,"running":true}})" : R"(,"running":false}})");
  return std::string(out.view());
}

}  // namespace vesk_service::protocol
