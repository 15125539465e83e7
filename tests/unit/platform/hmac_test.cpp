#include "platform/hmac.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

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

// HMAC-SHA256 under a key made ready with `crypto`, in one piece.
Result<Digest> mac_of(const CryptoLibrary& crypto, const Digest& key, std::string_view data) {
  Result<std::unique_ptr<HmacKey>> prepared = crypto.hmac_key(key);
  if (!prepared.ok()) return fail(prepared.error());
  return hmac_sha256(*prepared.value(), data);
}

const Digest JEFE{'J', 'e', 'f', 'e'};
constexpr std::string_view QUESTION = "what do ya want for nothing?";
constexpr std::string_view ANSWER =
    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

TEST(Crypto, HmacMatchesRfc4231WithThirtyTwoByteKey) {
  // RFC 4231 test case 2 uses a 4-byte key; padding it with zeros to 32 bytes gives the same
  // HMAC, since the block-sized key is zero-padded anyway.
  EXPECT_EQ(to_hex(mac_of(SYSTEM, JEFE, QUESTION).value()), ANSWER);
  EXPECT_TRUE(self_test(SYSTEM).ok());
}

// A prepared key serves computation after computation, each from its own start: fed in pieces,
// left unfinished, or beside another key.
TEST(Crypto, EachComputationStartsFromThePreparedKey) {
  Result<std::unique_ptr<HmacKey>> jefe = SYSTEM.hmac_key(JEFE);
  Result<std::unique_ptr<HmacKey>> other = SYSTEM.hmac_key(Digest{'x'});
  ASSERT_TRUE(jefe.ok() && other.ok());
  HmacKey& key = *jefe.value();

  EXPECT_EQ(to_hex(hmac_sha256(key, QUESTION).value()), ANSWER);
  EXPECT_NE(to_hex(hmac_sha256(*other.value(), QUESTION).value()), ANSWER);

  key.begin();
  ASSERT_TRUE(key.update(QUESTION.substr(0, 7)));
  ASSERT_TRUE(key.update(""));
  ASSERT_TRUE(key.update(QUESTION.substr(7)));
  EXPECT_EQ(to_hex(key.finish().value()), ANSWER);

  key.begin();
  ASSERT_TRUE(key.update("abandoned halfway"));
  EXPECT_EQ(to_hex(hmac_sha256(key, QUESTION).value()), ANSWER);
  EXPECT_FALSE(key.finish().ok()) << "a second finish without a begin is refused";
}

TEST(Crypto, AnyFailingStepFailsTheWholeComputation) {
  for (const FailingCrypto::Step step :
       {FailingCrypto::Step::Prepare, FailingCrypto::Step::Update, FailingCrypto::Step::Finish}) {
    SCOPED_TRACE(static_cast<int>(step));
    const FailingCrypto crypto(step);
    EXPECT_FALSE(mac_of(crypto, Digest{}, "data").ok());
    Result<void> tested = self_test(crypto);
    ASSERT_FALSE(tested.ok());
  }
  EXPECT_FALSE(FailingCrypto(FailingCrypto::Step::Digest).sha256("x").ok());
}

// The check of a signature's text against a digest, set against comparing with the digest's text:
// digests that take every byte value, and texts with every byte value in every place, of every
// length around the right one, and in upper case.
TEST(Crypto, HexCheckAgreesWithTheDigestsText) {
  std::vector<Digest> digests = {Digest{}, Digest{'J', 'e', 'f', 'e'}};
  Digest full{};
  full.fill(0xff);
  digests.push_back(full);
  for (int first = 0; first < 256; first += 32) {
    Digest counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) {
      counting[i] = static_cast<std::uint8_t>(first + static_cast<int>(i));
    }
    digests.push_back(counting);
  }
  for (const Digest& digest : digests) {
    const std::string right = to_hex(digest);
    std::vector<std::string> texts = {right, right + "0", right + right};
    for (std::size_t length = 0; length < right.size(); ++length) {
      texts.push_back(right.substr(0, length));
    }
    std::string upper = right;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    texts.push_back(upper);
    for (std::size_t place = 0; place < right.size(); ++place) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text = right;
        text[place] = static_cast<char>(byte);
        texts.push_back(text);
      }
    }
    for (const std::string& text : texts) {
      SCOPED_TRACE(right + " against " + text);
      ASSERT_EQ(is_hex_of(digest, text), text == right);
    }
  }
}

// A library that computes without failing, but computes wrong.
class WrongCrypto final : public CryptoLibrary {
 public:
  Result<Digest> sha256(std::string_view) const override { return Digest{}; }
  Result<std::unique_ptr<HmacKey>> hmac_key(const Digest&) const override { return fail("unused"); }
};

class WrongHmac final : public CryptoLibrary {
 public:
  Result<Digest> sha256(std::string_view data) const override { return SYSTEM.sha256(data); }
  Result<std::unique_ptr<HmacKey>> hmac_key(const Digest& key) const override {
    Digest other = key;
    other[31] ^= 1;
    return SYSTEM.hmac_key(other);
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
