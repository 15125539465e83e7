#include "support/signing.h"

#include <chrono>

#include "platform/hmac.h"

namespace vesk_service::testing {

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string canonical_request(const std::string& id, std::uint64_t timestamp,
                              const std::string& command, const std::string& payload,
                              const std::string& signature) {
  return "{\"id\":\"" + id + "\",\"timestamp\":" + std::to_string(timestamp) +
         ",\"command\":\"" + command + "\",\"payload\":" + payload + ",\"signature\":\"" +
         signature + "\"}";
}

std::string signature_over(const std::string& signing_form, const std::string& secret) {
  return platform::to_hex(platform::hmac_sha256(platform::sha256(secret), signing_form));
}

std::string signed_request(const std::string& id, std::uint64_t timestamp,
                           const std::string& command, const std::string& payload,
                           const std::string& secret) {
  std::string form = canonical_request(id, timestamp, command, payload, "");
  return canonical_request(id, timestamp, command, payload, signature_over(form, secret));
}

}  // namespace vesk_service::testing
