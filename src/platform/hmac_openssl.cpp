// SHA-256 and HMAC-SHA256 from OpenSSL's libcrypto (Linux).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <utility>

#include "platform/hmac.h"

namespace vesk_service::platform {
namespace {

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
    if (failed_) return fail(std::string(CRYPTO_LIBRARY_FAILED));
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
      return fail(std::string(CRYPTO_LIBRARY_FAILED));
    }
    return digest;
  }

  Result<std::unique_ptr<HmacComputation>> hmac_sha256(const Digest& key) const override {
    EVP_MAC_CTX* context = std::exchange(spare.context, nullptr);
    if (context == nullptr) context = new_context();
    if (context == nullptr) return fail(std::string(CRYPTO_LIBRARY_FAILED));
    auto computation = std::make_unique<SystemHmac>(context);
    if (!computation->begin(key)) return fail(std::string(CRYPTO_LIBRARY_FAILED));
    return std::unique_ptr<HmacComputation>(std::move(computation));
  }
};
}  // namespace

const CryptoLibrary& system_crypto() {
  static const SystemCrypto library;
  return library;
}

}  // namespace vesk_service::platform
