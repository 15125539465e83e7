// SHA-256 and HMAC-SHA256 from the operating system's crypto library (libcrypto on Linux,
// CommonCrypto on macOS). Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk_service::platform {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);

Digest hmac_sha256(const Digest& key, std::string_view data);

// Lower-case hexadecimal, high nibble first.
std::string to_hex(const Digest& digest);

}  // namespace vesk_service::platform
