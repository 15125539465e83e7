// Builds signed request bodies the way a client does: the canonical text with an empty
// signature, then the lower-case hex HMAC-SHA256 under SHA-256 of the secret. Pure functions;
// any thread.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/auth.h"

namespace vesk_service::testing {

// The secret the end-to-end tests give the service and the client.
inline constexpr const char* TEST_SECRET = "e2e-secret-for-tests-0000000";

using protocol::now_seconds;

// The key a client derives from `secret`, whatever its length, made ready with `crypto`.
protocol::MacKey key_for(const std::string& secret,
                         const platform::CryptoLibrary& crypto = platform::system_crypto());

// The canonical request text; `payload` is already canonical JSON.
std::string canonical_request(const std::string& id, std::uint64_t timestamp,
                              const std::string& command, const std::string& payload,
                              const std::string& signature);

std::string signature_over(const std::string& signing_form, const std::string& secret);

// A canonical request signed with `secret`.
std::string signed_request(const std::string& id, std::uint64_t timestamp,
                           const std::string& command, const std::string& payload = "null",
                           const std::string& secret = TEST_SECRET);

}  // namespace vesk_service::testing
