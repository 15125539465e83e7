#include "protocol/auth.h"

#include <chrono>

namespace vesk_service::protocol {
namespace {

constexpr std::size_t SECRET_LENGTH = 28;

// Takes the same time wherever the two texts differ, so the reply time tells an attacker
// nothing about how much of a forged signature was right.
bool equal_in_constant_time(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    difference |= static_cast<unsigned char>(left[i] ^ right[i]);
  }
  return difference == 0;
}

bool is_fresh(std::uint64_t timestamp) { return is_fresh_at(timestamp, now_seconds()); }

}  // namespace

Result<MacKey> load_mac_key(const char* secret_from_environment) {
  std::string_view secret =
      secret_from_environment != nullptr ? secret_from_environment : VESK_DEFAULT_SHARED_SECRET;
  std::string_view source =
      secret_from_environment != nullptr ? "VESK_SERVICE_SECRET" : "the built-in default secret";
  if (secret.size() != SECRET_LENGTH) {
    return fail(std::string(source) + " must be exactly 28 characters long (it has " +
                std::to_string(secret.size()) + ")");
  }
  for (char c : secret) {
    if (c < 0x20 || c > 0x7e) {
      return fail(std::string(source) + " must consist of printable ASCII characters only");
    }
  }
  return MacKey{platform::sha256(secret)};
}

std::uint64_t now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

bool is_fresh_at(std::uint64_t timestamp, std::uint64_t now) {
  return now >= timestamp && now - timestamp <= FRESHNESS_WINDOW;
}

std::string signing_form(const IpcRequest& request) {
  std::string out;
  out.reserve(json::INITIAL_OUTPUT_CAPACITY);
  write_request(request, "", out);
  return out;
}

std::string compute_signature(const MacKey& key, std::string_view form) {
  return platform::to_hex(platform::hmac_sha256(key.bytes, form));
}

bool verify_signature(const IpcRequest& request, const MacKey& key) {
  // The form goes into the MAC in pieces: a 10 MiB payload's encoding is never held whole.
  platform::HmacSha256 mac(key.bytes);
  const json::PieceConsumer consume = [&mac](std::string_view piece) { mac.update(piece); };
  std::string buffer;
  buffer.reserve(json::INITIAL_OUTPUT_CAPACITY);
  write_request(request, "", buffer, &consume);
  mac.update(buffer);
  return equal_in_constant_time(request.signature, platform::to_hex(mac.finish()));
}

Result<void> authenticate_request(const IpcRequest& request, const MacKey& key) {
  if (!is_fresh(request.timestamp)) return fail("Request expired");
  if (!verify_signature(request, key)) return fail("Invalid signature");
  return {};
}

}  // namespace vesk_service::protocol
