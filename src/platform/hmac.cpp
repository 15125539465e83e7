#include "platform/hmac.h"

#include <utility>

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#include <CommonCrypto/CommonHMAC.h>
#else
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#endif

namespace vesk_service::platform {
namespace {

constexpr std::string_view LIBRARY_FAILED = "the crypto library failed";

#if defined(__APPLE__)
// CommonCrypto's calls cannot fail once given valid arguments.
class SystemHmac final : public HmacComputation {
 public:
  explicit SystemHmac(const Digest& key) {
    CCHmacInit(&context_, kCCHmacAlgSHA256, key.data(), key.size());
  }
  bool update(std::string_view data) override {
    CCHmacUpdate(&context_, data.data(), data.size());
    return true;
  }
  Result<Digest> finish() override {
    Digest mac{};
    CCHmacFinal(&context_, mac.data());
    return mac;
  }

 private:
  CCHmacContext context_{};
};

class SystemCrypto final : public CryptoLibrary {
 public:
  Result<Digest> sha256(std::string_view data) const override {
    Digest digest{};
    CC_SHA256(data.data(), static_cast<CC_LONG>(data.size()), digest.data());
    return digest;
  }
  Result<std::unique_ptr<HmacComputation>> hmac_sha256(const Digest& key) const override {
    return std::unique_ptr<HmacComputation>(std::make_unique<SystemHmac>(key));
  }
};
#else
// Setting up an HMAC-SHA256 context costs a dozen allocations: each thread keeps the last one it
// finished with and only sets a new key on it. Owned by the thread while it sits here.
struct SpareContext {
  EVP_MAC_CTX* context = nullptr;
  ~SpareContext() { EVP_MAC_CTX_free(context); }
};
thread_local SpareContext spare;

EVP_MAC_CTX* new_context() {
  EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (algorithm == nullptr) return nullptr;
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(algorithm);
  EVP_MAC_free(algorithm);  // the context holds a reference of its own
  if (context == nullptr) return nullptr;
  char digest_name[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(context, parameters) != 1) {
    EVP_MAC_CTX_free(context);
    return nullptr;
  }
  return context;
}

class SystemHmac final : public HmacComputation {
 public:
  // Takes `context`, which the computation hands back to the thread's spare when it is done.
  explicit SystemHmac(EVP_MAC_CTX* context) : context_(context) {}
  ~SystemHmac() override {
    // A context that failed once is not trusted again.
    if (!failed_ && spare.context == nullptr) {
      spare.context = context_;
    } else {
      EVP_MAC_CTX_free(context_);
    }
  }
  SystemHmac(const SystemHmac&) = delete;
  SystemHmac& operator=(const SystemHmac&) = delete;

  bool begin(const Digest& key) {
    failed_ = EVP_MAC_init(context_, key.data(), key.size(), nullptr) != 1;
    return !failed_;
  }
  bool update(std::string_view data) override {
    failed_ =
        failed_ || EVP_MAC_update(context_, reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size()) != 1;
    return !failed_;
  }
  Result<Digest> finish() override {
    Digest mac{};
    std::size_t length = 0;
    failed_ = failed_ || EVP_MAC_final(context_, mac.data(), &length, mac.size()) != 1 ||
              length != mac.size();
    if (failed_) return fail(std::string(LIBRARY_FAILED));
    return mac;
  }

 private:
  EVP_MAC_CTX* context_;
  bool failed_ = false;
};

class SystemCrypto final : public CryptoLibrary {
 public:
  Result<Digest> sha256(std::string_view data) const override {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
      return fail(std::string(LIBRARY_FAILED));
    }
    return digest;
  }

  Result<std::unique_ptr<HmacComputation>> hmac_sha256(const Digest& key) const override {
    EVP_MAC_CTX* context = std::exchange(spare.context, nullptr);
    if (context == nullptr) context = new_context();
    if (context == nullptr) return fail(std::string(LIBRARY_FAILED));
    auto computation = std::make_unique<SystemHmac>(context);
    if (!computation->begin(key)) return fail(std::string(LIBRARY_FAILED));
    return std::unique_ptr<HmacComputation>(std::move(computation));
  }
};
#endif

}  // namespace

const CryptoLibrary& system_crypto() {
  static const SystemCrypto library;
  return library;
}

Result<Digest> hmac_sha256(const CryptoLibrary& crypto, const Digest& key, std::string_view data) {
  Result<std::unique_ptr<HmacComputation>> computation = crypto.hmac_sha256(key);
  if (!computation.ok()) return fail(computation.error());
  if (!computation.value()->update(data)) return fail(std::string(LIBRARY_FAILED));
  return computation.value()->finish();
}

Result<void> self_test(const CryptoLibrary& crypto) {
  // RFC 4231 test case 2 has a 4-byte key; zero-padded to 32 bytes it gives the same HMAC,
  // since HMAC pads every key shorter than its block with zeros anyway.
  const Digest key{'J', 'e', 'f', 'e'};
  constexpr std::string_view EXPECTED =
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  Result<Digest> mac = hmac_sha256(crypto, key, "what do ya want for nothing?");
  if (!mac.ok()) return fail(mac.error());
  if (to_hex(mac.value()) != EXPECTED) return fail("HMAC-SHA256 gave a wrong answer");
  return {};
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
