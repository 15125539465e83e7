// The records of the control protocol, their decoders and their canonical encodings. The
// signature of a request is computed over the canonical layout of what decode_request()
// returns, so both must be exact to the byte. Pure functions over their arguments; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "json/writer.h"
#include "memory/arena.h"
#include "result.h"
#include "version.h"

namespace vesk_service::protocol {

// What GetVersion reports.
inline constexpr std::string_view SERVICE_VERSION = VESK_SERVICE_VERSION;
inline constexpr std::uint64_t PROTOCOL_VERSION = 2;

// Declaration order is the order of the wire-name list in the unknown-variant error.
enum class IpcCommand : std::uint8_t { StartClash, StopClash, GetStatus, GetVersion };

// The command's name on the wire and in log lines: exactly its enumerator's name.
std::string_view wire_name(IpcCommand command);

// The argument of StartClash. Field order is the element order of the array form.
struct StartClashPayload {
  std::string bin_path;
  std::string config_dir;
  std::string log_file;
  std::optional<std::string> controller;  // none when absent or JSON null
};

// Field order is the element order of the array form and the member order of the encoding.
// A decoded request borrows its texts from the body and the arena it was decoded from (see
// json/arena.h).
struct IpcRequest {
  std::string_view id;
  std::uint64_t timestamp = 0;
  IpcCommand command = IpcCommand::GetStatus;
  // Every command signs the payload's canonical encoding, made while the body is read; only
  // StartClash reads the payload as a value, from its text as received (payload.received()).
  json::CanonicalText payload = "null";
  std::string_view signature;
};

// Owns its texts; `data` borrows from the arena it was built in.
struct IpcResponse {
  std::string id;
  bool success = false;
  std::string message;
  json::JsonValue data;

  static IpcResponse ok(std::string_view id, std::string_view message, json::JsonValue data);
  // A refusal: success false, data null.
  static IpcResponse error(std::string_view id, std::string_view message);
};

// Decodes one frame body, object or array form, into arena. The failure text is the
// DecodeError's description, with its line and column in body.
Result<IpcRequest> decode_request(std::string_view body, memory::Arena& arena);

// Decodes a StartClash payload, object or array form, into strings of its own. The failure text
// is the DecodeError's description, which has no position.
Result<StartClashPayload> decode_start_payload(const json::JsonValue& value);

// Appends {"id":…,"timestamp":…,"command":"…","payload":…,"signature":…} to out, with
// `signature` as the signature member's text: the request's own for encode_request(), empty for
// the signing form. With `consume`, a payload of json::PIECE_SIZE or more is handed over in
// pieces, after what precedes it, so that it is never copied whole; what is left in out at the
// end is the caller's.
void write_request(const IpcRequest& request, std::string_view signature, std::string& out,
                   const json::PieceConsumer* consume = nullptr);
// The same into `out`, whole.
void write_request(const IpcRequest& request, std::string_view signature, memory::Buffer& out);

// write_request() with the request's own signature, in a new buffer.
std::string encode_request(const IpcRequest& request);

// {"id":…,"success":…,"message":…,"data":…}
std::string encode_response(const IpcResponse& response);

// The reply to GetStatus: encode_response() of IpcResponse::ok(id, "OK", data) where data is
// {"pid":pid,"running":running} (pid null when none), written straight, without the response or
// its data being built first.
std::string encode_status_response(std::string_view id, std::optional<std::uint32_t> pid,
                                   bool running);

}  // namespace vesk_service::protocol
