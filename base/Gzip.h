// Compression with zlib: one-shot gzip over caller-owned buffers, and a deflate stream
// that compresses a body piece by piece.
//
// The telemetry sender compresses large request bodies with GzipCompress: the whole
// source is compressed in one call into a destination whose capacity the caller gives; a
// destination too small for the complete gzip member fails rather than producing part of
// one. Stateless; callable from any thread.
//
// The remoting server's HTTP replies use DeflateStream (gzip, zlib or raw deflate
// framing). A stream owns its zlib state; one thread at a time may use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct z_stream_s;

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

class DeflateStream {
 public:
  enum Framing {
    kGzip,  // gzip header and trailer (window bits 31)
    kZlib,  // zlib header and Adler-32 trailer (window bits 15)
    kRaw,   // bare deflate blocks (window bits -15)
  };

  DeflateStream();
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  // Starts a new stream (ending one in progress). False when zlib refuses the level or
  // has no memory; the stream then stays unusable.
  bool Start(Framing framing, int level);
  bool Started() const { return state_ != nullptr; }

  // Compresses the piece and appends what zlib produces to `out`. Without `finish` the
  // output is flushed to a byte boundary, so that everything sent so far decodes on
  // arrival; with it the stream ends (trailer included) and must be started again. False,
  // with nothing more appended, on a zlib error or when the stream is not started.
  bool Compress(const uint8_t* data, size_t size, bool finish, std::vector<uint8_t>& out);

 private:
  void End();

  std::unique_ptr<z_stream_s> state_;
};

}  // namespace Vell::Compression
