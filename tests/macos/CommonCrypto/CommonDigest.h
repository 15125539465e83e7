// Stand-in for macOS's <CommonCrypto/CommonDigest.h>, for scripts/check-macos only: the SHA-256
// calls as Apple's CC_SHA(3cc) documentation declares them. The context type is complete, as the
// real one is (callers may copy it by value), but its field and size are arbitrary: code must
// never look inside it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// CC_LONG: the 32-bit unsigned length type of the digest calls.
typedef uint32_t CC_LONG;

// The size of a SHA-256 digest, and of the block the digest works on, in bytes.
#define CC_SHA256_DIGEST_LENGTH 32
#define CC_SHA256_BLOCK_BYTES 64

// CC_SHA256_CTX: the state of a SHA-256 computation fed in pieces.
typedef struct {
  uint64_t opaque[16];
} CC_SHA256_CTX;

// int CC_SHA256_Init(CC_SHA256_CTX *c): starts a computation; returns 1.
int CC_SHA256_Init(CC_SHA256_CTX* c);
// int CC_SHA256_Update(CC_SHA256_CTX *c, const void *data, CC_LONG len): feeds `len` bytes.
int CC_SHA256_Update(CC_SHA256_CTX* c, const void* data, CC_LONG len);
// int CC_SHA256_Final(unsigned char *md, CC_SHA256_CTX *c): writes the 32-byte digest to `md`.
int CC_SHA256_Final(unsigned char* md, CC_SHA256_CTX* c);
// unsigned char *CC_SHA256(const void *data, CC_LONG len, unsigned char *md): the digest of
// `len` bytes in one call, written to `md`, which it returns.
unsigned char* CC_SHA256(const void* data, CC_LONG len, unsigned char* md);

#ifdef __cplusplus
}
#endif
