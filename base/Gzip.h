// One-shot gzip compression over caller-owned buffers (zlib).
//
// The telemetry sender compresses large request bodies with it. The whole source is
// compressed in one call into a destination whose capacity the caller gives; a
// destination too small for the complete gzip member fails rather than producing part of
// one. Stateless; callable from any thread.
#pragma once

#include <cstdint>

namespace Vell::Compression {

constexpr int kGzipOk = 0;
constexpr int kGzipInitFailed = 1;  // the compressor refused the level or ran out of memory
constexpr int kGzipFailed = 2;
constexpr int kGzipOutputFull = 3;

// On entry *destinationLength is the destination's capacity; on kGzipOk it becomes the
// number of bytes written, and on every other status it is left unchanged. `level` is
// zlib's: -1 (default) or 0 to 9.
int GzipCompress(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source,
                 uint32_t sourceLength, int level);

}  // namespace Vell::Compression
