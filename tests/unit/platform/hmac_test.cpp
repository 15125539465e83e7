#include "platform/hmac.h"

#include <gtest/gtest.h>

#include "support/failing_crypto.h"

namespace vesk_service::platform {
namespace {

using testing::FailingCrypto;

const CryptoLibrary& SYSTEM = system_crypto();

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(to_hex(SYSTEM.sha256("").value()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(SYSTEM.sha256("abc").value()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, HmacMatchesRfc4231WithThirtyTwoByteKey) {
  // RFC 4231 test case 2 uses a 4-byte key; padding it with zeros to 32 bytes gives the same
  // HMAC, since the block-sized key is zero-padded anyway.
  Digest key{};
  key[0] = 'J';
  key[1] = 'e';
  key[2] = 'f';
  key[3] = 'e';
  EXPECT_EQ(to_hex(hmac_sha256(SYSTEM, key, "what do ya want for nothing?").value()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(self_test(SYSTEM).ok());
}

TEST(Crypto, EachComputationTakesItsOwnKey) {
  // Computations one after another may share the library's state; none may keep the last key.
  const Digest jefe{'J', 'e', 'f', 'e'};
  const Digest other{'x'};
  const std::string expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  const std::string first =
      to_hex(hmac_sha256(SYSTEM, jefe, "what do ya want for nothing?").value());
  const std::string between =
      to_hex(hmac_sha256(SYSTEM, other, "what do ya want for nothing?").value());
  const std::string again =
      to_hex(hmac_sha256(SYSTEM, jefe, "what do ya want for nothing?").value());
  EXPECT_EQ(first, expected);
  EXPECT_NE(between, expected);
  EXPECT_EQ(again, expected);
}

TEST(Crypto, AnyFailingStepFailsTheWholeComputation) {
  for (const FailingCrypto::Step step :
       {FailingCrypto::Step::Begin, FailingCrypto::Step::Update, FailingCrypto::Step::Finish}) {
    SCOPED_TRACE(static_cast<int>(step));
    const FailingCrypto crypto(step);
    EXPECT_FALSE(hmac_sha256(crypto, Digest{}, "data").ok());
    Result<void> tested = self_test(crypto);
    ASSERT_FALSE(tested.ok());
  }
  EXPECT_FALSE(FailingCrypto(FailingCrypto::Step::Digest).sha256("x").ok());
}

// A library that computes without failing, but computes wrong.
class WrongCrypto final : public CryptoLibrary {
 public:
  Result<Digest> sha256(std::string_view) const override { return Digest{}; }
  Result<std::unique_ptr<HmacComputation>> hmac_sha256(const Digest&) const override {
    return fail("unused");
  }
};

class WrongHmac final : public CryptoLibrary {
 public:
  Result<Digest> sha256(std::string_view data) const override { return SYSTEM.sha256(data); }
  Result<std::unique_ptr<HmacComputation>> hmac_sha256(const Digest& key) const override {
    Digest other = key;
    other[31] ^= 1;
    return SYSTEM.hmac_sha256(other);
  }
};

TEST(Crypto, SelfTestCatchesAWrongAnswer) {
  Result<void> tested = self_test(WrongHmac());
  ASSERT_FALSE(tested.ok());
  EXPECT_EQ(tested.error(), "HMAC-SHA256 gave a wrong answer");
  EXPECT_FALSE(self_test(WrongCrypto()).ok());
}

}  // namespace
}  // namespace vesk_service::platform
