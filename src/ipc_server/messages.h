// The records of the control protocol, their decoders and their canonical encodings. The
// signature of a request is computed over encode_request() of what decode_request() returns,
// so both must be exact to the byte. Pure functions over their arguments; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core_manager/start_payload.h"
#include "json/value.h"
#include "result.h"

namespace vesk_service::ipc_server {

// Declaration order is the order of the wire-name list in the unknown-variant error.
enum class IpcCommand : std::uint8_t { StartClash, StopClash, GetStatus, GetVersion };

// The command's name on the wire and in log lines: exactly its enumerator's name.
std::string_view wire_name(IpcCommand command);

using StartClashPayload = core_manager::StartClashPayload;

// Field order is the element order of the array form and the member order of the encoding.
struct IpcRequest {
  std::string id;
  std::uint64_t timestamp = 0;
  IpcCommand command = IpcCommand::GetStatus;
  json::JsonValue payload;  // only StartClash reads it, but every command signs it
  std::string signature;
};

struct IpcResponse {
  std::string id;
  bool success = false;
  std::string message;
  json::JsonValue data;

  static IpcResponse ok(std::string_view id, std::string_view message, json::JsonValue data);
  // A refusal: success false, data null.
  static IpcResponse error(std::string_view id, std::string_view message);
};

// Decodes one frame body, object or array form. The failure text is the DecodeError's
// description, with its line and column in body.
Result<IpcRequest> decode_request(std::string_view body);

// Decodes a StartClash payload, object or array form. The failure text is the DecodeError's
// description, which has no position.
Result<StartClashPayload> decode_start_payload(const json::JsonValue& value);

// {"id":…,"timestamp":…,"command":"…","payload":…,"signature":…}; with an empty signature
// this is the signing form.
std::string encode_request(const IpcRequest& request);

// {"id":…,"success":…,"message":…,"data":…}
std::string encode_response(const IpcResponse& response);

}  // namespace vesk_service::ipc_server
