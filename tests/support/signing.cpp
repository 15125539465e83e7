/*
 * Builds signed request text for tests, the way a client would. key_for turns a secret into a MAC
 * key, canonical_request lays out the fixed field order, and signed_request signs that text with
 * an empty signature and then rebuilds it with the signature filled in.
 */
#include "support/signing.h"

#include "platform/hmac.h"
#include "support/require.h"

namespace vesk_service::testing {

protocol::MacKey key_for(const std::string& secret, const platform::CryptoLibrary& crypto) {
  // The digest always comes from the system crypto library; `crypto` is used only to make the key
  // ready.
  Result<platform::Digest> digest = platform::system_crypto().sha256(secret);
  require(digest.ok(), "SHA-256 of a test secret");
  Result<protocol::MacKey> key = protocol::MacKey::from_digest(digest.value(), crypto);
  require(key.ok(), "a test key made ready");
  return std::move(key).value();
}

std::string canonical_request(const std::string& id, std::uint64_t timestamp,
                              const std::string& command, const std::string& payload,
                              const std::string& signature) {
  // Fields are joined verbatim in a fixed order, with no escaping; for example, id "a", timestamp
  // 5, command "GetVersion" and payload null give
  // {"id":"a","timestamp":5,"command":"GetVersion","payload":null,"signature":""}.
  return "{\"id\":\"" + id + "\",\"timestamp\":" + std::to_string(timestamp) + ",\"command\":\"" +
         command + "\",\"payload\":" + payload + ",\"signature\":\"" + signature + "\"}";
}

std::string signature_over(const std::string& signing_form, const std::string& secret) {
  Result<std::string> signature = protocol::compute_signature(key_for(secret), signing_form);
  require(signature.ok(), "a test signature");
  return signature.value();
}

std::string signed_request(const std::string& id, std::uint64_t timestamp,
                           const std::string& command, const std::string& payload,
                           const std::string& secret) {
  // The text that gets signed is the same request with an empty signature, which is the form a
  // verifier rebuilds.
  std::string form = canonical_request(id, timestamp, command, payload, "");
  return canonical_request(id, timestamp, command, payload, signature_over(form, secret));
}

}  // namespace vesk_service::testing
