#include "base/Gzip.h"

#include <zlib.h>

namespace Vell::Compression {

int GzipCompress(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source,
                 uint32_t sourceLength, int level) {
  z_stream stream = {};
  // zlib never writes through next_in; its interface simply predates const.
  stream.next_in = const_cast<Bytef*>(source);
  stream.avail_in = sourceLength;
  stream.next_out = destination;
  stream.avail_out = *destinationLength;
  // Window bits 15 + 16: a gzip header and trailer around raw deflate data.
  if (deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return kGzipInitFailed;
  }
  const int result = deflate(&stream, Z_FINISH);
  if (result == Z_STREAM_END) {
    const uLong written = stream.total_out;
    if (deflateEnd(&stream) != Z_OK) return kGzipFailed;
    *destinationLength = static_cast<uint32_t>(written);
    return kGzipOk;
  }
  deflateEnd(&stream);
  if (result == Z_BUF_ERROR && stream.avail_out == 0) return kGzipOutputFull;
  return kGzipFailed;
}

}  // namespace Vell::Compression
