// Decodes arbitrary bytes as a request frame body. A decoded request must encode to a signing
// form that decodes to the same request; its payload's canonical text must be the encoding of
// the payload read as a value, which must go through the payload decoder without harm. A start
// payload must own what it holds: it is decoded again from a copy of the body on the heap, which
// dies with its arena before the payload is compared, so a string that still borrowed from
// either is a use after free.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "json/reader.h"
#include "json/writer.h"
#include "protocol/messages.h"

namespace {

using namespace vesk_service;
using protocol::StartClashPayload;

Result<StartClashPayload> payload_from_a_body_now_gone(std::string_view input) {
  const auto body = std::make_unique<char[]>(input.size() + 1);
  std::memcpy(body.get(), input.data(), input.size());
  memory::Arena arena;
  Result<protocol::IpcRequest> request =
      protocol::decode_request(std::string_view(body.get(), input.size()), arena);
  fuzz::require(request.ok(), "a copy of the body decodes alike");
  Result<json::JsonValue> value = json::read_json(request.value().payload.received(), arena);
  fuzz::require(value.ok(), "the payload's text reads as a value");
  return protocol::decode_start_payload(value.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  memory::Arena arena;
  Result<protocol::IpcRequest> request = protocol::decode_request(body, arena);
  if (!request.ok()) return 0;

  Result<json::JsonValue> value = json::read_json(request.value().payload.received(), arena);
  fuzz::require(value.ok(), "the payload's text reads as a value");
  fuzz::require(json::encode_json(value.value()) == request.value().payload,
                "the canonical text written while reading is the value's encoding");
  Result<StartClashPayload> payload = protocol::decode_start_payload(value.value());
  Result<StartClashPayload> own = payload_from_a_body_now_gone(body);
  fuzz::require(own.ok() == payload.ok(), "the payload decodes alike from a copy");
  if (own.ok()) {
    fuzz::require(own.value().bin_path == payload.value().bin_path &&
                      own.value().config_dir == payload.value().config_dir &&
                      own.value().log_file == payload.value().log_file &&
                      own.value().controller == payload.value().controller,
                  "a payload keeps its strings after its body and arena are gone");
  }

  const std::string encoding = protocol::encode_request(request.value());
  memory::Arena again_arena;
  Result<protocol::IpcRequest> again = protocol::decode_request(encoding, again_arena);
  fuzz::require(again.ok(), "an encoded request decodes again");
  fuzz::require(again.value().id == request.value().id &&
                    again.value().timestamp == request.value().timestamp &&
                    again.value().command == request.value().command &&
                    again.value().signature == request.value().signature,
                "the fields outside the payload come back exactly");
  if (!fuzz::contains_float(value.value())) {
    fuzz::require(protocol::encode_request(again.value()) == encoding, "encoding is stable");
  }
  return 0;
}
