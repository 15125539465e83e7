#include "platform/hmac.h"

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#include <CommonCrypto/CommonHMAC.h>
#else
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#endif

namespace vesk_service::platform {

Digest sha256(std::string_view data) {
  Digest digest{};
#if defined(__APPLE__)
  CC_SHA256(data.data(), static_cast<CC_LONG>(data.size()), digest.data());
#else
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
#endif
  return digest;
}

Digest hmac_sha256(const Digest& key, std::string_view data) {
  Digest mac{};
#if defined(__APPLE__)
  CCHmac(kCCHmacAlgSHA256, key.data(), key.size(), data.data(), data.size(), mac.data());
#else
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &length);
#endif
  return mac;
}

std::string to_hex(const Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(digest.size() * 2, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = DIGITS[digest[i] >> 4];
    text[2 * i + 1] = DIGITS[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace vesk_service::platform
