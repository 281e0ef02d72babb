// Chunk identity: the 64-bit ID of a chunk of content, computed from its uncompressed
// bytes under the chunking version that the release's manifest names.
//
// Version 1 is the first 8 bytes of the chunk's SHA-512, version 2 of its SHA-256, and
// version 3 is 8 bytes of PBKDF2-HMAC-SHA256 with the chunk's SHA-256 as the password, no
// salt and 32 iterations; the 8 bytes are read little-endian (byte 0 least significant),
// which is how manifests store IDs. Any other version gives 0, which matches no listed
// chunk, so callers report a mismatch. IDs print as 16 upper-case hexadecimal digits
// (the "{chunkId@hex}" template form).
//
// Pure functions, safe on any thread. Digests go through OpenSSL's EVP interface; each
// thread keeps its own digest contexts, so computing IDs allocates nothing after a
// thread's first call.
#pragma once

#include <cstdint>

namespace Vell {

uint64_t ComputeChunkId(const void* data, uint32_t size, uint8_t chunkingVersion);

// PBKDF2 (RFC 8018, section 5.2) with HMAC-SHA256 as its pseudo-random function: derives
// `outputLength` bytes into `output`. `salt` may be null when `saltLength` is 0; an
// iteration count of 0 counts as 1.
void Pbkdf2HmacSha256(const uint8_t* password, uint32_t passwordLength, const uint8_t* salt,
                      uint32_t saltLength, uint32_t iterations, uint8_t* output,
                      uint32_t outputLength);

}  // namespace Vell
