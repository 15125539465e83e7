// Request authentication: freshness of the timestamp and the HMAC-SHA256 signature over the
// request's canonical signing form. Stateless; the key is fixed for the life of the process.
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hmac.h"
#include "protocol/messages.h"
#include "protocol/secret.h"
#include "result.h"

namespace vesk_service::protocol {

inline constexpr std::uint64_t FRESHNESS_WINDOW = 30;

// The HMAC key: SHA-256 of the shared secret. Only the derived key is kept in memory, so the
// secret itself cannot leak through a log line or a dump of this value.
struct MacKey {
  platform::Digest bytes{};
  // The library the MAC is computed with: the system's, or in tests one that fails.
  const platform::CryptoLibrary* crypto = &platform::system_crypto();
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
