// Request authentication: freshness of the timestamp and the HMAC-SHA256 signature over the
// request's canonical signing form. Stateless; the key is fixed for the life of the process.
// Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/hmac.h"
#include "protocol/messages.h"
#include "protocol/secret.h"
#include "result.h"

namespace vesk_service::protocol {

inline constexpr std::uint64_t FRESHNESS_WINDOW = 30;

// The HMAC key: SHA-256 of the shared secret, made ready once with the library that computes the
// MACs (the system's, or in tests one that fails), on locked pages of its own. Neither the secret
// nor the digest is kept, so neither can leak through a log line or a dump of this value.
// Move-only; computing a MAC uses the key's own state, so one thread at a time.
class MacKey {
 public:
  // The key whose bytes are `digest`; the caller wipes its copy.
  static Result<MacKey> from_digest(const platform::Digest& digest,
                                    const platform::CryptoLibrary& crypto);

  platform::HmacKey& hmac() const { return *prepared_; }

 private:
  explicit MacKey(std::unique_ptr<platform::HmacKey> prepared) : prepared_(std::move(prepared)) {}
  std::unique_ptr<platform::HmacKey> prepared_;
};

// The key for `secret`.
Result<MacKey> derive_mac_key(const Secret& secret,
                              const platform::CryptoLibrary& crypto = platform::system_crypto());

// The key for the secret of the first source that has one (find_secret()); the secret's text is
// wiped once the key is made.
Result<MacKey> load_mac_key(const SecretSources& sources);

// Whole seconds since the Unix epoch on the wall clock (0 before the epoch): what a client puts
// in `timestamp` and what freshness is judged against.
std::uint64_t now_seconds();

// Fresh: not later than `now` and at most FRESHNESS_WINDOW seconds earlier.
bool is_fresh_at(std::uint64_t timestamp, std::uint64_t now);

// The canonical bytes that are signed: the request's layout with an empty signature.
std::string signing_form(const IpcRequest& request);

// The lower-case hexadecimal HMAC of a signing form.
Result<std::string> compute_signature(const MacKey& key, std::string_view signing_form);

// False for a wrong signature, and whenever the MAC cannot be computed.
bool verify_signature(const IpcRequest& request, const MacKey& key);

// Success, or the refusal "Request expired" / "Invalid signature", freshness first.
Result<void> authenticate_request(const IpcRequest& request, const MacKey& key);

}  // namespace vesk_service::protocol
