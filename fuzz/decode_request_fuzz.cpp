// Decodes arbitrary bytes as a request frame body. A decoded request must encode to a signing
// form that decodes to the same request, and its payload must go through the payload decoder
// without harm.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk_service;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<protocol::IpcRequest> request = protocol::decode_request(body);
  if (!request.ok()) return 0;

  Result<protocol::StartClashPayload> payload =
      protocol::decode_start_payload(request.value().payload);
  (void)payload;

  const std::string encoding = protocol::encode_request(request.value());
  Result<protocol::IpcRequest> again = protocol::decode_request(encoding);
  fuzz::require(again.ok(), "an encoded request decodes again");
  fuzz::require(again.value().id == request.value().id &&
                    again.value().timestamp == request.value().timestamp &&
                    again.value().command == request.value().command &&
                    again.value().signature == request.value().signature,
                "the fields outside the payload come back exactly");
  if (!fuzz::contains_float(request.value().payload)) {
    fuzz::require(protocol::encode_request(again.value()) == encoding, "encoding is stable");
  }
  return 0;
}
