// SHA-256 and HMAC-SHA256 from CommonCrypto (macOS).
#include <CommonCrypto/CommonDigest.h>
#include <CommonCrypto/CommonHMAC.h>

#include "platform/hmac.h"

namespace vesk_service::platform {
namespace {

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
}  // namespace

const CryptoLibrary& system_crypto() {
  static const SystemCrypto library;
  return library;
}

}  // namespace vesk_service::platform
