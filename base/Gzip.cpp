#include "base/Gzip.h"

#include <zlib.h>

#include <algorithm>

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

DeflateStream::DeflateStream() = default;

DeflateStream::~DeflateStream() { End(); }

void DeflateStream::End() {
  if (state_ == nullptr) return;
  deflateEnd(state_.get());
  state_.reset();
}

bool DeflateStream::Start(Framing framing, int level) {
  End();
  auto state = std::make_unique<z_stream_s>();
  const int windowBits = framing == kGzip ? 31 : framing == kZlib ? 15 : -15;
  if (deflateInit2(state.get(), level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  state_ = std::move(state);
  return true;
}

bool DeflateStream::Compress(const uint8_t* data, size_t size, bool finish, std::vector<uint8_t>& out) {
  if (state_ == nullptr) return false;
  z_stream_s& stream = *state_;
  const size_t start = out.size();
  // Pieces above zlib's 32-bit counts go in slices; only the last one carries the flush.
  size_t offset = 0;
  for (;;) {
    const size_t slice = std::min<size_t>(size - offset, 1u << 30);
    const bool last = offset + slice == size;
    stream.next_in = const_cast<Bytef*>(data + offset);  // zlib never writes through it
    stream.avail_in = static_cast<uInt>(slice);
    const int flush = !last ? Z_NO_FLUSH : finish ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      const size_t used = out.size();
      const size_t room = std::max<size_t>(slice / 2 + 64, 4096);
      out.resize(used + room);
      stream.next_out = out.data() + used;
      stream.avail_out = static_cast<uInt>(room);
      const int result = deflate(&stream, flush);
      out.resize(used + (room - stream.avail_out));
      if (result == Z_STREAM_END) break;
      if (result != Z_OK && result != Z_BUF_ERROR) {
        out.resize(start);
        End();
        return false;
      }
      // Done with this slice once zlib took all input and had room to spare.
      if (stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    offset += slice;
    if (last) break;
  }
  if (finish) End();
  return true;
}

}  // namespace Vell::Compression
