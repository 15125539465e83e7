// What every crypto library shares: the one-piece MAC, the known-answer test, hexadecimal.
#include "platform/hmac.h"

#include "text/hex.h"

namespace vesk_service::platform {

Result<Digest> hmac_sha256(HmacKey& key, std::string_view data) {
  key.begin();
  if (!key.update(data)) return fail(std::string(CRYPTO_LIBRARY_FAILED));
  return key.finish();
}

Result<void> self_test(const CryptoLibrary& crypto) {
  // RFC 4231 test case 2 has a 4-byte key; zero-padded to 32 bytes it gives the same HMAC,
  // since HMAC pads every key shorter than its block with zeros anyway.
  const Digest key{'J', 'e', 'f', 'e'};
  constexpr std::string_view EXPECTED =
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  Result<std::unique_ptr<HmacKey>> prepared = crypto.hmac_key(key);
  if (!prepared.ok()) return fail(prepared.error());
  // Twice: the second computation starts from the prepared states again.
  for (int round = 0; round < 2; ++round) {
    Result<Digest> mac = hmac_sha256(*prepared.value(), "what do ya want for nothing?");
    if (!mac.ok()) return fail(mac.error());
    if (to_hex(mac.value()) != EXPECTED) return fail("HMAC-SHA256 gave a wrong answer");
  }
  return {};
}

[[gnu::hot]] HexDigest hex_digits(const Digest& digest) {
  HexDigest text;
  char* out = text.data();
  for (const std::uint8_t byte : digest) out = text::put_hex_pair(byte, out);
  return text;
}

std::string to_hex(const Digest& digest) {
  const HexDigest digits = hex_digits(digest);
  return std::string(digits.data(), digits.size());
}

}  // namespace vesk_service::platform
