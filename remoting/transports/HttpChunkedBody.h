// HttpChunkedBodyReader: decodes a body sent with "Transfer-Encoding: chunked" as its
// bytes arrive, without keeping what it has decoded.
//
// Each call takes what has been received so far, reports how much of it was used, and
// appends the decoded data (as much as the caller has room for) to the caller's text.
// A chunk size line is hexadecimal with an optional "0x", then either its end or ";"
// and extensions, which are skipped; a chunk larger than the reader's limit, a size line
// or a trailer block longer than its limit, or a chunk whose data is not followed by
// CRLF fails the body. After the last chunk the trailer lines are kept, without their
// line breaks' final empty line, for the caller to read as headers.
//
// One reader per body, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vell::Http {

class ChunkedBodyReader {
 public:
  enum Status { kNeedMore, kDone, kFailed };

  static constexpr size_t kMaxSizeLine = 4096;

  ChunkedBodyReader(uint64_t maxChunkSize, size_t maxTrailerSize)
      : maxChunkSize_(maxChunkSize), maxTrailerSize_(maxTrailerSize) {}

  // Reads from `data`; `consumed` gets the bytes used. At most `room` decoded bytes are
  // appended to `out` in this call.
  Status Read(const uint8_t* data, size_t size, size_t& consumed, std::string& out, size_t room);

  uint64_t Decoded() const { return decoded_; }
  // The trailer lines joined by CRLF; empty when there were none.
  const std::string& Trailers() const { return trailers_; }

 private:
  enum State { kSizeLine, kData, kDataEnd, kTrailer, kFinished, kBroken };

  bool ReadSizeLine(const char* line, size_t length);

  uint64_t maxChunkSize_;
  size_t maxTrailerSize_;
  State state_ = kSizeLine;
  uint64_t remaining_ = 0;
  uint64_t decoded_ = 0;
  std::string trailers_;
};

}  // namespace Vell::Http
