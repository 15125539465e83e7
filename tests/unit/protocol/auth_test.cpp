/*
 * Checks how incoming requests are authenticated: a freshness window on the timestamp, a signing
 * form that re-encodes the decoded request with an empty signature, and a hex MAC over that form
 * under a key derived from a secret. authenticate_request checks freshness before the signature. A
 * test crypto library that fails at a chosen step shows that a failed MAC computation never
 * verifies and that a failed key derivation is reported with its step. Decoded keeps the body text
 * and arena alive alongside the request that borrows from them.
 */
#include "protocol/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/hmac.h"
#include "support/failing_crypto.h"
#include "support/signing.h"

namespace vesk_service::protocol {
namespace {

constexpr const char* SECRET = "unit-test-secret-28-chars-ok";

// Every test derives its key from the same secret through the signing support code.
MacKey test_key() { return testing::key_for(SECRET); }

// A decoded request with the body and the arena it borrows from.
struct Decoded {
  // The body is stored in the member before decoding, since the request borrows from both body and
  // arena. A failed decode leaves request default-built and the test already failed.
  explicit Decoded(std::string text) : body(std::move(text)) {
    Result<IpcRequest> decoded = decode_request(body, arena);
    EXPECT_TRUE(decoded.ok()) << decoded.error();
    if (decoded.ok()) request = decoded.value();
  }
  std::string body;
  memory::Arena arena;
  IpcRequest request;
};

TEST(Freshness, WindowOfThirtySecondsWithNoFuture) {
  constexpr std::uint64_t NOW = 1738311302;
  struct Case {
    std::uint64_t timestamp;
    std::uint64_t now;
    bool fresh;
  };
  // A timestamp up to 30 seconds old passes and any future one fails: 970 at 1000 is 30 seconds
  // old and fresh, 969 is 31 and stale. The UINT64_MAX and zero cases check the extremes.
  const Case cases[] = {
      {1000, 1000, true},
      {970, 1000, true},
      {969, 1000, false},
      {1001, 1000, false},
      {0, 0, true},
      {UINT64_MAX, 1000, false},
      {0, 1000, false},
      {UINT64_MAX, UINT64_MAX, true},
      // Around a present-day second: the window's edges and a day-old request.
      {NOW, NOW, true},
      {NOW - 30, NOW, true},
      {NOW - 31, NOW, false},
      {NOW + 1, NOW, false},
      {NOW - 100000, NOW, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.timestamp) + " at " + std::to_string(c.now));
    EXPECT_EQ(is_fresh_at(c.timestamp, c.now), c.fresh);
  }
}

TEST(SigningForm, IsTheCanonicalEncodingWithEmptySignature) {
  // The array form decodes like the object form, the command object reduces to its name, and the
  // given signature is replaced by an empty string.
  EXPECT_EQ(
      signing_form(Decoded("[\"a1\",123,{\"GetStatus\":null},null,\"ignored signature\"]").request),
      "{\"id\":\"a1\",\"timestamp\":123,\"command\":\"GetStatus\",\"payload\":null,"
      "\"signature\":\"\"}");
  // Escapes, whitespace, duplicate keys and exponent numbers must not reach the form as written.
  // It must equal the canonical encoding of the same request, whatever the body's spelling.
  const std::string bodies[] = {
      "{\"id\":\"\\u0041\\/\",\"timestamp\":9,\"command\":\"StartClash\",\"signature\":\"x\","
      "\"payload\":{ \"b\" : [ 1 , -2 , 1.50 , true , null ] , \"a\" : \"x\", \"a\": 1E2 }}",
      "[\"\\\"\\\\\\t\\u0001\",0,\"StopClash\",[[],{}],\"\"]",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const Decoded decoded(body);
    const IpcRequest& request = decoded.request;
    IpcRequest emptied = request;
    emptied.signature = {};
    EXPECT_EQ(signing_form(request), encode_request(emptied));
  }
}

TEST(Signature, OnlyTheExactLowerCaseMacVerifies) {
  Decoded decoded(
      "{\"id\":\"a1\",\"timestamp\":123,\"command\":\"GetStatus\",\"payload\":null,"
      "\"signature\":\"\"}");
  IpcRequest& request = decoded.request;
  std::string mac = compute_signature(test_key(), signing_form(request)).value();
  ASSERT_EQ(mac.size(), 64u);
  std::string upper = mac;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string signature;
    bool valid;
  };
  // Only the exact lower-case hex passes. Upper case, a trailing space, one character short, empty
  // and all zeros are each refused.
  const Case cases[] = {{mac, true},        {upper, false},
                        {mac + " ", false}, {mac.substr(1), false},
                        {"", false},        {std::string(64, '0'), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    request.signature = c.signature;
    EXPECT_EQ(verify_signature(request, test_key()), c.valid);
  }
  request.signature = mac;
  // The id is part of the signing form, so changing it invalidates an otherwise correct signature.
  request.id = "a2";
  EXPECT_FALSE(verify_signature(request, test_key()));
}

TEST(Signature, TheReadmesWorkedExampleHolds) {
  EXPECT_EQ(
      platform::to_hex(platform::system_crypto().sha256("example-secret-for-the-docs!").value()),
      "c7806423ae1782bab783c54d0a78cdaf9834950bc4171394325631aed1b7f3de");
  const MacKey key = testing::key_for("example-secret-for-the-docs!");
  const std::string form = signing_form(Decoded("[\"a1\",123,\"GetStatus\",null,\"\"]").request);
  // The fixed length pins the exact text the MAC is taken over.
  ASSERT_EQ(form.size(), 79u);
  EXPECT_EQ(compute_signature(key, form).value(),
            "639dbf70e7304e9a628754929cfeea919fe60b8eda364c7a407a4362e3af4a02");
}

TEST(Authentication, FreshnessComesBeforeSignature) {
  Decoded decoded(
      "{\"id\":\"x\",\"timestamp\":5,\"command\":\"GetVersion\",\"payload\":null,"
      "\"signature\":\"\"}");
  IpcRequest& request = decoded.request;
  // The signature is correct, but timestamp 5 lies far outside the window, so the expiry error
  // shows freshness is checked first.
  const std::string signature = compute_signature(test_key(), signing_form(request)).value();
  request.signature = signature;
  Result<void> stale = authenticate_request(request, test_key());
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), "Request expired");
}

TEST(Authentication, FailingCryptoLibraryRefusesEvenAnAllZeroSignature) {
  // With the MAC left at zero bytes when the library fails, this signature would pass.
  Decoded decoded(
      "{\"id\":\"z\",\"timestamp\":5,\"command\":\"StopClash\",\"payload\":null,"
      "\"signature\":\"\"}");
  IpcRequest& request = decoded.request;
  // A current timestamp lets the request pass freshness, so the signature check alone decides.
  request.timestamp = now_seconds();
  const std::string zeros(64, '0');
  request.signature = zeros;
  // A failure while feeding or finishing the MAC must make verification false and computation
  // fail.
  for (const auto step :
       {testing::FailingCrypto::Step::Update, testing::FailingCrypto::Step::Finish}) {
    SCOPED_TRACE(static_cast<int>(step));
    const testing::FailingCrypto crypto(step);
    const MacKey key = testing::key_for(SECRET, crypto);
    EXPECT_FALSE(verify_signature(request, key));
    Result<void> authentic = authenticate_request(request, key);
    ASSERT_FALSE(authentic.ok());
    EXPECT_EQ(authentic.error(), "Invalid signature");
    EXPECT_FALSE(compute_signature(key, "form").ok());
  }
  struct Refusal {
    testing::FailingCrypto::Step step;
    std::string text;
  };
  // Failures while hashing the secret or preparing the key surface at derivation, each with its
  // own text.
  for (const Refusal& refusal :
       {Refusal{testing::FailingCrypto::Step::Digest, "Derive the signing key: digest failed"},
        Refusal{testing::FailingCrypto::Step::Prepare,
                "Derive the signing key: preparing the key failed"}}) {
    SCOPED_TRACE(refusal.text);
    Result<MacKey> key = derive_mac_key(Secret(SECRET), testing::FailingCrypto(refusal.step));
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), refusal.text);
  }
}

TEST(Signature, LargePayloadIsVerifiedOverItsWholeSigningForm) {
  // The service feeds the MAC in pieces; the signature must still be that of the whole form.
  std::string payload = "[";
  // Appended in parts: GCC 12 at -O2 warns falsely (-Wrestrict) on a literal + a new string.
  for (int i = 0; i < 30000; ++i) {
    // Elements run 0.5, 7.5, 14.5 and on, with a comma before every element but the first.
    payload.append(i == 0 ? "" : ",").append(std::to_string(i * 7)).append(".5");
  }
  payload += "]";
  Decoded decoded("{\"id\":\"big\",\"timestamp\":5,\"command\":\"GetStatus\",\"payload\":" +
                  payload + ",\"signature\":\"\"}");
  IpcRequest& request = decoded.request;
  const std::string form = signing_form(request);
  // A form longer than three pieces means the MAC is fed in at least four parts.
  ASSERT_GT(form.size(), 3 * json::PIECE_SIZE);
  const std::string signature = compute_signature(test_key(), form).value();
  request.signature = signature;
  EXPECT_TRUE(verify_signature(request, test_key()));
  std::string changed = request.payload.str();
  // Only the last element changes, near the end of the form and well past the first piece, so a
  // MAC that skipped later pieces would still verify.
  changed.replace(changed.rfind(',') + 1, std::string::npos, "1.25]");
  request.payload = json::CanonicalText(changed);
  EXPECT_FALSE(verify_signature(request, test_key()));
}

}  // namespace
}  // namespace vesk_service::protocol
