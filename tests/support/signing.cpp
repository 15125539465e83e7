#include "support/signing.h"

#include "platform/hmac.h"

namespace vesk_service::testing {

protocol::MacKey key_for(const std::string& secret) {
  return protocol::MacKey{platform::sha256(secret)};
}

std::string canonical_request(const std::string& id, std::uint64_t timestamp,
                              const std::string& command, const std::string& payload,
                              const std::string& signature) {
  return "{\"id\":\"" + id + "\",\"timestamp\":" + std::to_string(timestamp) + ",\"command\":\"" +
         command + "\",\"payload\":" + payload + ",\"signature\":\"" + signature + "\"}";
}

std::string signature_over(const std::string& signing_form, const std::string& secret) {
  return protocol::compute_signature(key_for(secret), signing_form);
}

std::string signed_request(const std::string& id, std::uint64_t timestamp,
                           const std::string& command, const std::string& payload,
                           const std::string& secret) {
  std::string form = canonical_request(id, timestamp, command, payload, "");
  return canonical_request(id, timestamp, command, payload, signature_over(form, secret));
}

}  // namespace vesk_service::testing
