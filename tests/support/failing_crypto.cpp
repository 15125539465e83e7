/*
 * Wraps the system crypto library so that one chosen step fails. sha256 and hmac_key fail before
 * calling the real library. The HMAC wrapper still runs the real update and finish, then reports
 * failure, so the real key sees the full call sequence.
 */
#include "support/failing_crypto.h"

namespace vesk_service::testing {
namespace {

class FailingHmac final : public platform::HmacKey {
 public:
  FailingHmac(std::unique_ptr<platform::HmacKey> real, FailingCrypto::Step failing)
      : real_(std::move(real)), failing_(failing) {}

  void begin() override { real_->begin(); }
  bool update(std::string_view data) override {
    return real_->update(data) && failing_ != FailingCrypto::Step::Update;
  }
  Result<platform::Digest> finish() override {
    Result<platform::Digest> digest = real_->finish();
    // The real finish runs first, so the real key is finished whether or not this step fails.
    if (failing_ == FailingCrypto::Step::Finish) return fail("finishing failed");
    return digest;
  }

 private:
  std::unique_ptr<platform::HmacKey> real_;
  FailingCrypto::Step failing_;
};

}  // namespace

Result<platform::Digest> FailingCrypto::sha256(std::string_view data) const {
  if (failing_ == Step::Digest) return fail("digest failed");
  return platform::system_crypto().sha256(data);
}

Result<std::unique_ptr<platform::HmacKey>> FailingCrypto::hmac_key(
    const platform::Digest& key) const {
  if (failing_ == Step::Prepare) return fail("preparing the key failed");
  Result<std::unique_ptr<platform::HmacKey>> real = platform::system_crypto().hmac_key(key);
  // A failure of the real library is passed through as it is.
  if (!real.ok()) return real;
  return std::unique_ptr<platform::HmacKey>(
      std::make_unique<FailingHmac>(std::move(real).value(), failing_));
}

}  // namespace vesk_service::testing
