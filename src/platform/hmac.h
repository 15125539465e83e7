// SHA-256 and HMAC-SHA256 from the operating system's crypto library (libcrypto on Linux,
// CommonCrypto on macOS). Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vesk_service::platform {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);

Digest hmac_sha256(const Digest& key, std::string_view data);

// HMAC-SHA256 over data handed in pieces, for an input too large to be worth holding whole.
// One owner at a time, on any thread.
class HmacSha256 {
 public:
  explicit HmacSha256(const Digest& key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  void update(std::string_view data);
  // The MAC of everything handed to update(); call once, last.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal, high nibble first.
std::string to_hex(const Digest& digest);

}  // namespace vesk_service::platform
