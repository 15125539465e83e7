// Stand-in for macOS's <CommonCrypto/CommonHMAC.h>, for scripts/check-macos only: the HMAC calls
// and algorithm names as Apple's CCHmac(3cc) documentation declares them. The context type is
// complete, as the real one is, but its field and size are arbitrary: code must never look
// inside it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The digest an HMAC is built on, in the documented order.
enum {
  kCCHmacAlgSHA1,
  kCCHmacAlgMD5,
  kCCHmacAlgSHA256,
  kCCHmacAlgSHA384,
  kCCHmacAlgSHA512,
  kCCHmacAlgSHA224
};
// CCHmacAlgorithm: one of the names above.
typedef uint32_t CCHmacAlgorithm;

// CCHmacContext: the state of an HMAC computation fed in pieces.
typedef struct {
  uint64_t opaque[48];
} CCHmacContext;

// void CCHmacInit(CCHmacContext *ctx, CCHmacAlgorithm algorithm, const void *key,
//                 size_t keyLength): starts a computation keyed with `keyLength` bytes.
void CCHmacInit(CCHmacContext* ctx, CCHmacAlgorithm algorithm, const void* key, size_t keyLength);
// void CCHmacUpdate(CCHmacContext *ctx, const void *data, size_t dataLength): feeds bytes.
void CCHmacUpdate(CCHmacContext* ctx, const void* data, size_t dataLength);
// void CCHmacFinal(CCHmacContext *ctx, void *macOut): writes the MAC, the digest's size.
void CCHmacFinal(CCHmacContext* ctx, void* macOut);
// void CCHmac(CCHmacAlgorithm algorithm, const void *key, size_t keyLength, const void *data,
//             size_t dataLength, void *macOut): the MAC of `data` in one call.
void CCHmac(CCHmacAlgorithm algorithm, const void* key, size_t keyLength, const void* data,
            size_t dataLength, void* macOut);

#ifdef __cplusplus
}
#endif
