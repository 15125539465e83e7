#include "platform/hmac.h"

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#include <CommonCrypto/CommonHMAC.h>
#else
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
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
  HmacSha256 mac(key);
  mac.update(data);
  return mac.finish();
}

#if defined(__APPLE__)
struct HmacSha256::State {
  CCHmacContext context;
};

HmacSha256::HmacSha256(const Digest& key) : state_(std::make_unique<State>()) {
  CCHmacInit(&state_->context, kCCHmacAlgSHA256, key.data(), key.size());
}

HmacSha256::~HmacSha256() = default;

void HmacSha256::update(std::string_view data) {
  CCHmacUpdate(&state_->context, data.data(), data.size());
}

Digest HmacSha256::finish() {
  Digest mac{};
  CCHmacFinal(&state_->context, mac.data());
  return mac;
}
#else
struct HmacSha256::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* context = nullptr;
};

HmacSha256::HmacSha256(const Digest& key) : state_(std::make_unique<State>()) {
  state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  state_->context = state_->mac != nullptr ? EVP_MAC_CTX_new(state_->mac) : nullptr;
  if (state_->context == nullptr) return;
  char digest_name[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  EVP_MAC_init(state_->context, key.data(), key.size(), parameters);
}

HmacSha256::~HmacSha256() {
  EVP_MAC_CTX_free(state_->context);
  EVP_MAC_free(state_->mac);
}

void HmacSha256::update(std::string_view data) {
  if (state_->context == nullptr) return;
  EVP_MAC_update(state_->context, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// A MAC that could not be computed stays all zeros, which no request's signature matches.
Digest HmacSha256::finish() {
  Digest mac{};
  std::size_t length = 0;
  if (state_->context != nullptr) EVP_MAC_final(state_->context, mac.data(), &length, mac.size());
  return mac;
}
#endif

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
