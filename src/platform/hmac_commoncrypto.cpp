// SHA-256 from CommonCrypto (macOS), under the HMAC construction of hmac_construction.h. Its
// digest state is plain data, copied into place for each request like OpenSSL's.
#include <CommonCrypto/CommonDigest.h>

#include <algorithm>

#include "platform/hmac_construction.h"

namespace vesk_service::platform {
namespace {

struct CommonCrypto {
  using State = CC_SHA256_CTX;
  static bool init(State& state) { return CC_SHA256_Init(&state) == 1; }
  static bool update(State& state, const void* data, std::size_t size) {
    // Lengths are 32-bit here.
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const std::size_t piece = std::min<std::size_t>(size, std::size_t{1} << 30);
      if (CC_SHA256_Update(&state, bytes, static_cast<CC_LONG>(piece)) != 1) return false;
      bytes += piece;
      size -= piece;
    }
    return true;
  }
  static bool finish(State& state, unsigned char* digest) {
    return CC_SHA256_Final(digest, &state) == 1;
  }
};

}  // namespace

const CryptoLibrary& system_crypto() {
  static const LibraryCrypto<CommonCrypto> library;
  return library;
}

}  // namespace vesk_service::platform
