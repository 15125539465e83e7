// Decodes arbitrary bytes as a request frame body. A decoded request must encode to a signing
// form that decodes to the same request, and its payload must go through the payload decoder
// without harm.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "ipc_server/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk_service;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<ipc_server::IpcRequest> request = ipc_server::decode_request(body);
  if (!request.ok()) return 0;

  Result<ipc_server::StartClashPayload> payload =
      ipc_server::decode_start_payload(request.value().payload);
  (void)payload;

  const std::string encoding = ipc_server::encode_request(request.value());
  Result<ipc_server::IpcRequest> again = ipc_server::decode_request(encoding);
  fuzz::require(again.ok(), "an encoded request decodes again");
  fuzz::require(again.value().id == request.value().id &&
                    again.value().timestamp == request.value().timestamp &&
                    again.value().command == request.value().command &&
                    again.value().signature == request.value().signature,
                "the fields outside the payload come back exactly");
  if (!fuzz::contains_float(request.value().payload)) {
    fuzz::require(ipc_server::encode_request(again.value()) == encoding, "encoding is stable");
  }
  return 0;
}
