// A crypto library that fails at a chosen step, to show that whatever depends on it fails closed.
// The steps that do not fail compute real digests through the system's library. Any thread.
#pragma once

#include <memory>
#include <string_view>

#include "platform/hmac.h"

namespace vesk_service::testing {

class FailingCrypto final : public platform::CryptoLibrary {
 public:
  enum class Step { Digest, Prepare, Update, Finish };

  explicit FailingCrypto(Step failing) : failing_(failing) {}

  Result<platform::Digest> sha256(std::string_view data) const override;
  Result<std::unique_ptr<platform::HmacKey>> hmac_key(const platform::Digest& key) const override;

 private:
  Step failing_;
};

}  // namespace vesk_service::testing
