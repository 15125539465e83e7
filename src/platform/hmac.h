// SHA-256 and HMAC-SHA256 from the operating system's crypto library (libcrypto on Linux,
// CommonCrypto on macOS), behind CryptoLibrary so that tests can put in one that fails. Every
// call reports a failure rather than hand back a value it could not compute, so a signature check
// built on it fails closed. A CryptoLibrary is stateless and any thread may use it; an HmacKey
// belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "result.h"

namespace vesk_service::platform {

using Digest = std::array<std::uint8_t, 32>;

// The failure text of any call the library could not carry out.
inline constexpr std::string_view CRYPTO_LIBRARY_FAILED = "the crypto library failed";

// A key made ready for HMAC-SHA256 once: the SHA-256 states after its inner and its outer pad,
// on locked pages of the key's own (KeyPages) beside the state of the computation under way. A
// MAC then costs two state copies and no allocation. One computation at a time.
class HmacKey {
 public:
  virtual ~HmacKey() = default;
  // Starts a computation, dropping any that was under way.
  virtual void begin() = 0;
  // False when the library failed; the computation is then worthless.
  [[nodiscard]] virtual bool update(std::string_view data) = 0;
  // The MAC of everything fed since begin(). Call once, last.
  virtual Result<Digest> finish() = 0;
};

class CryptoLibrary {
 public:
  virtual ~CryptoLibrary() = default;
  virtual Result<Digest> sha256(std::string_view data) const = 0;
  // `key` made ready for HMAC-SHA256, or the failure of the library to do so.
  virtual Result<std::unique_ptr<HmacKey>> hmac_key(const Digest& key) const = 0;
};

// The operating system's library.
const CryptoLibrary& system_crypto();

// HMAC-SHA256 of `data` in one piece.
Result<Digest> hmac_sha256(HmacKey& key, std::string_view data);

// Checks `crypto` against a published answer (RFC 4231, test case 2), twice with one key, so
// that a library that computes wrong MACs is caught before any request is judged with it.
Result<void> self_test(const CryptoLibrary& crypto);

// Lower-case hexadecimal, high nibble first.
std::string to_hex(const Digest& digest);

// Whether `text` is to_hex(digest), found in the same time wherever the two differ, so that the
// time taken tells nothing of how much of a forged text was right.
bool is_hex_of(const Digest& digest, std::string_view text);

}  // namespace vesk_service::platform
