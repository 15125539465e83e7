#include "platform/hmac.h"

#include <gtest/gtest.h>

namespace vesk_service::platform {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")),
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
  EXPECT_EQ(to_hex(hmac_sha256(key, "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace vesk_service::platform
