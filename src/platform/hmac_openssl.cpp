// SHA-256 from OpenSSL's libcrypto (Linux), under the HMAC construction of hmac_construction.h.
//
// OpenSSL 3 deprecates its low-level SHA-256 calls in favour of EVP, but an EVP context is
// allocated and cannot be copied without allocating again (a duplicated MAC context costs about
// ten allocations), while SHA256_CTX is plain data into which a key's prepared states are copied
// for each request. The calls remain in OpenSSL 3; their deprecation warning is silenced for this
// file alone.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "platform/hmac_construction.h"

namespace vesk_service::platform {
namespace {

struct OpenSsl {
  using State = SHA256_CTX;
  static bool init(State& state) { return SHA256_Init(&state) == 1; }
  static bool update(State& state, const void* data, std::size_t size) {
    return SHA256_Update(&state, data, size) == 1;
  }
  static bool finish(State& state, unsigned char* digest) {
    return SHA256_Final(digest, &state) == 1;
  }
};

}  // namespace

const CryptoLibrary& system_crypto() {
  static const LibraryCrypto<OpenSsl> library;
  return library;
}

}  // namespace vesk_service::platform
