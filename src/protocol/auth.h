// Request authentication: freshness of the timestamp and the HMAC-SHA256 signature over the
// request's canonical signing form. Stateless; the key is fixed for the life of the process.
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hmac.h"
#include "protocol/messages.h"
#include "result.h"

namespace vesk_service::protocol {

inline constexpr std::uint64_t FRESHNESS_WINDOW = 30;

// The HMAC key: SHA-256 of the shared secret. Only the derived key is kept in memory, so the
// secret itself cannot leak through a log line or a dump of this value.
struct MacKey {
  platform::Digest bytes{};
};

// The shared secret from VESK_SERVICE_SECRET when set, otherwise the build's default. A secret
// that is not exactly 28 printable ASCII characters is refused with a text that never shows it.
Result<MacKey> load_mac_key(const char* secret_from_environment);

// Whole seconds since the Unix epoch on the wall clock (0 before the epoch): what a client puts
// in `timestamp` and what freshness is judged against.
std::uint64_t now_seconds();

// Fresh: not later than `now` and at most FRESHNESS_WINDOW seconds earlier.
bool is_fresh_at(std::uint64_t timestamp, std::uint64_t now);

// The canonical bytes that are signed: the request's layout with an empty signature.
std::string signing_form(const IpcRequest& request);

// The lower-case hexadecimal HMAC of a signing form.
std::string compute_signature(const MacKey& key, std::string_view signing_form);

bool verify_signature(const IpcRequest& request, const MacKey& key);

// Success, or the refusal "Request expired" / "Invalid signature", freshness first.
Result<void> authenticate_request(const IpcRequest& request, const MacKey& key);

}  // namespace vesk_service::protocol
