// What every crypto library shares: the one-piece MAC, the known-answer test, hexadecimal.
#include "platform/hmac.h"

#include "text/hex.h"
#include "text/words.h"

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

std::string to_hex(const Digest& digest) {
  std::string text(2 * digest.size(), '\0');
  char* out = text.data();
  for (const std::uint8_t byte : digest) out = text::put_hex_pair(byte, out);
  return text;
}

// Four bytes' digits at a time from the one table, set against the text's eight as one word: one
// pass, with no text of the digest's made first and no early way out.
[[gnu::hot]] bool is_hex_of(const Digest& digest, std::string_view text) {
  static_assert(sizeof(Digest) % 4 == 0);
  if (text.size() != 2 * digest.size()) return false;
  std::uint64_t difference = 0;
  // Kept rolled: run once a request, eight copies of the body would fill more instruction-cache
  // lines than they save instructions.
#pragma GCC unroll 1
  for (std::size_t i = 0; i < digest.size(); i += 4) {
    char expected[8];
    for (std::size_t k = 0; k < 4; ++k) text::put_hex_pair(digest[i + k], expected + 2 * k);
    difference |= text::words::load(expected) ^ text::words::load(text.data() + 2 * i);
  }
  return difference == 0;
}

}  // namespace vesk_service::platform
