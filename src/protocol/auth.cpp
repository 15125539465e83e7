/*
 * Turns the shared secret into the signing key and checks requests against it. The secret is
 * hashed with SHA-256, and the digest becomes a prepared HMAC key. authenticate_request() checks
 * the timestamp against the wall clock, then recomputes the HMAC over the request's signing form.
 * The signing form is written by write_request() with an empty signature. A small payload's form
 * goes into a stack buffer, and a large one's is streamed into the MAC in pieces.
 * verify_signature() drives the key's single HMAC state through begin, update and finish, so calls
 * on one key must not overlap.
 */
#include "protocol/auth.h"

#include <chrono>

#include "json/writer.h"
#include "memory/buffer.h"
#include "platform/memory.h"

namespace vesk_service::protocol {
namespace {

bool is_fresh(std::uint64_t timestamp) { return is_fresh_at(timestamp, now_seconds()); }

// Room on the stack for the signing form of a request with a small payload, as nearly every
// request has; a larger one is written on the heap, or fed in pieces.
constexpr std::size_t SMALL_FORM = 512;
// What SMALL_FORM leaves after INITIAL_OUTPUT_CAPACITY is reserved for the head and tail around
// the payload.
constexpr std::size_t SMALL_PAYLOAD = SMALL_FORM - json::INITIAL_OUTPUT_CAPACITY;

// A large payload's signing form goes into the MAC in pieces: a 10 MiB payload's encoding is
// never held whole. Any failure of the library makes the whole check fail.
bool feed_in_pieces(const IpcRequest& request, platform::HmacKey& mac) {
  bool fed = true;
  const json::PieceConsumer consume = [&](std::string_view piece) {
    // The update comes first, so every piece is still fed after a failure. `fed` stays false once
    // any update fails.
    fed = mac.update(piece) && fed;
  };
  std::string buffer;
  buffer.reserve(json::INITIAL_OUTPUT_CAPACITY);
  write_request(request, "", buffer, &consume);
  // write_request() leaves the last gathered pieces and the tail in `buffer`; this update
  // completes the form.
  return mac.update(buffer) && fed;
}

}  // namespace

Result<MacKey> MacKey::from_digest(const platform::Digest& digest,
                                   const platform::CryptoLibrary& crypto) {
  Result<std::unique_ptr<platform::HmacKey>> prepared = crypto.hmac_key(digest);
  if (!prepared.ok()) return fail(with_context("Derive the signing key", prepared.error()));
  return MacKey(std::move(prepared).value());
}

Result<MacKey> derive_mac_key(const Secret& secret, const platform::CryptoLibrary& crypto) {
  Result<platform::Digest> digest = crypto.sha256(secret.text());
  if (!digest.ok()) return fail(with_context("Derive the signing key", digest.error()));
  Result<MacKey> key = MacKey::from_digest(digest.value(), crypto);
  // Wiped whether or not the key was made.
  platform::wipe(digest.value().data(), digest.value().size());
  return key;
}

Result<MacKey> load_mac_key(const SecretSources& sources) {
  Result<FoundSecret> found = find_secret(sources);
  if (!found.ok()) return fail(found.error());
  return derive_mac_key(found.value().secret);
}

[[gnu::hot]] std::uint64_t now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, clamped to 0 rather than wrapped to a
  // huge unsigned value.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

[[gnu::hot]] bool is_fresh_at(std::uint64_t timestamp, std::uint64_t now) {
  // The order of the tests keeps the subtraction from wrapping. With now 1000: 970 is fresh, 969
  // is stale, and 1001 (a future timestamp) is refused.
  return now >= timestamp && now - timestamp <= FRESHNESS_WINDOW;
}

std::string signing_form(const IpcRequest& request) {
  std::string out;
  out.reserve(json::INITIAL_OUTPUT_CAPACITY);
  write_request(request, "", out);
  return out;
}

Result<std::string> compute_signature(const MacKey& key, std::string_view form) {
  Result<platform::Digest> mac = platform::hmac_sha256(key.hmac(), form);
  if (!mac.ok()) return fail(with_context("Sign the request", mac.error()));
  return platform::to_hex(mac.value());
}

[[gnu::hot]] bool verify_signature(const IpcRequest& request, const MacKey& key) {
  platform::HmacKey& mac = key.hmac();
  // Starts a fresh MAC, so nothing fed by an earlier verification is carried over.
  mac.begin();
  bool fed = true;
  if (request.payload.size() <= SMALL_PAYLOAD) {
    memory::InlineBuffer<SMALL_FORM> form;
    write_request(request, "", form);
    fed = mac.update(form.view());
  } else {
    fed = feed_in_pieces(request, mac);
  }
  Result<platform::Digest> digest = mac.finish();
  // A failed update or finish gives false, never an error.
  if (!fed || !digest.ok()) return false;
  return platform::is_hex_of(digest.value(), request.signature);
}

[[gnu::hot]] Result<void> authenticate_request(const IpcRequest& request, const MacKey& key) {
  if (!is_fresh(request.timestamp)) return fail("Request expired");
  if (!verify_signature(request, key)) return fail("Invalid signature");
  return {};
}

}  // namespace vesk_service::protocol
