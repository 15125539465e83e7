#include "support/failing_crypto.h"

namespace vesk_service::testing {
namespace {

class FailingHmac final : public platform::HmacComputation {
 public:
  FailingHmac(std::unique_ptr<platform::HmacComputation> real, FailingCrypto::Step failing)
      : real_(std::move(real)), failing_(failing) {}

  bool update(std::string_view data) override {
    return real_->update(data) && failing_ != FailingCrypto::Step::Update;
  }
  Result<platform::Digest> finish() override {
    Result<platform::Digest> digest = real_->finish();
    if (failing_ == FailingCrypto::Step::Finish) return fail("finishing failed");
    return digest;
  }

 private:
  std::unique_ptr<platform::HmacComputation> real_;
  FailingCrypto::Step failing_;
};

}  // namespace

Result<platform::Digest> FailingCrypto::sha256(std::string_view data) const {
  if (failing_ == Step::Digest) return fail("digest failed");
  return platform::system_crypto().sha256(data);
}

Result<std::unique_ptr<platform::HmacComputation>> FailingCrypto::hmac_sha256(
    const platform::Digest& key) const {
  if (failing_ == Step::Begin) return fail("beginning failed");
  Result<std::unique_ptr<platform::HmacComputation>> real =
      platform::system_crypto().hmac_sha256(key);
  if (!real.ok()) return real;
  return std::unique_ptr<platform::HmacComputation>(
      std::make_unique<FailingHmac>(std::move(real).value(), failing_));
}

}  // namespace vesk_service::testing
