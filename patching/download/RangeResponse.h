// Range requests and their answers: the Range header of a request for byte ranges, the
// Content-Range header, the streaming reader of multipart/byteranges bodies, and the
// writer that drops the answer's bytes into the requested ranges.
//
// An answer to a range request comes in one of three shapes: one range with a
// Content-Range header, a multipart/byteranges body whose parts carry their own
// Content-Range, or the whole file (status 200). A RangeResponse, made from the answer's
// headers by CreateRangeResponse, takes the body piece by piece in any of the three
// shapes and writes every byte that falls inside a requested range into that range's
// buffer; bytes outside the ranges are counted and dropped. The multipart reader keeps at
// most one 64 KiB buffer, whatever the length of the answer.
//
// Ownership: a RangeResponse writes into buffers it does not own (RangeEntry::buffer),
// or, for ranges without a buffer, hands the bytes to a sink it does not own; both must
// outlive it. Thread-safety: plain values, one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/MaybeType.h"
#include "http/HttpClient.h"

namespace Vell::PatchDownloader {

class RangeSink;

// A requested range and the buffer of exactly `size` bytes that receives it; null: its
// bytes go to the response's sink.
struct RangeEntry {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint8_t* buffer = nullptr;
};

// The value of a Content-Range header, "bytes start-end/total".
struct ContentRange {
  uint64_t start = 0;
  uint64_t end = 0;    // inclusive, at least start
  uint64_t total = 0;  // 0 for "*"
};

// Reads "bytes start-end/total" (total may be "*"). Failures, code 0: "Unsupported
// range unit", "Invalid format", "Invalid start offset", "Invalid end offset" (also for
// an end below the start), "Invalid file size".
MaybeType<Failure, ContentRange> ParseContentRange(const std::string& value);

// The boundary of a multipart/byteranges Content-Type; empty for any other type. A
// multipart type without a usable (non-empty) boundary fails with "No multipart
// boundary" (code 0).
MaybeType<Failure, std::string> ParseMultipartBoundary(const std::string& contentType);

// The Range header value for ascending, non-overlapping ranges; touching ranges form
// one span: {0,10},{10,5},{20,5} gives "bytes=0-14,20-24". `ranges` must not be empty.
template <typename Range>
std::string BuildRangeHeader(const std::vector<Range>& ranges) {
  std::string header = "bytes=" + std::to_string(ranges.front().offset) + "-";
  for (size_t i = 1; i < ranges.size(); ++i) {
    const uint64_t previousEnd = ranges[i - 1].offset + ranges[i - 1].size;
    if (ranges[i].offset == previousEnd) continue;
    header += std::to_string(previousEnd - 1);
    header += ',';
    header += std::to_string(ranges[i].offset);
    header += '-';
  }
  header += std::to_string(ranges.back().offset + ranges.back().size - 1);
  return header;
}

// The reader of one multipart/byteranges body. Feed hands each part's data to onPart
// as it is found, straight from the bytes fed: only boundary lines and part headers go
// through the reader's own buffer, a few bytes at a time, and a part's data is never
// copied (bytes at the end of a piece that may begin a delimiter wait for the next
// piece; they are the delimiter's own first bytes, and go out from there when they
// prove to be data). The body must begin with the first boundary line (a leading CRLF
// is allowed); everything after the closing boundary line is discarded.
class MultipartParser {
 public:
  enum State : uint32_t { Start = 0, Boundary = 1, HeaderName = 2, HeaderValue = 3, Body = 4, Done = 5 };

  static constexpr uint32_t kBufferCapacity = 65536;
  static constexpr uint32_t kMaxBoundaryLength = 32768;
  // The most header bytes one part may carry; a server that sends an endless header
  // line is refused instead of being buffered.
  static constexpr uint32_t kMaxPartHeaderBytes = 16384;

  // A part's data: (part index, data, length, whether the part ends with it).
  using PartCallback = std::function<MaybeType<Failure, void>(
      uint32_t partIndex, const uint8_t* data, uint32_t length, bool endOfPart)>;

  // `boundary` is at most kMaxBoundaryLength bytes.
  MultipartParser(std::string boundary, PartCallback onPart);

  // Takes the next `length` bytes of the body. A failure (code 7 unless onPart raised
  // another) ends the body for good.
  MaybeType<Failure, void> Feed(const uint8_t* data, size_t length);

  State GetState() const { return state_; }
  uint32_t PartIndex() const { return partIndex_; }
  // The headers of the part being read, names in lower case.
  const std::unordered_map<std::string, std::string>& PartHeaders() const { return partHeaders_; }

 private:
  // Appends to `target` the header bytes from data[p] up to a CR (or, for a name, a
  // colon), keeping back the last buffered byte; moves `p` past them.
  MaybeType<Failure, void> TakeHeaderRun(std::string& target, const uint8_t* data, size_t& p, size_t end,
                                         bool nameRun);
  // Reads the buffered boundary lines and headers as far as they go, up to the start of
  // a part's data; the rest moves to the front of the buffer.
  MaybeType<Failure, void> Parse();
  // Reads part data from data[0, length) up to the end of the part: the number of bytes
  // consumed (the part's data and the CRLF of its delimiter).
  MaybeType<Failure, size_t> ReadBody(const uint8_t* data, size_t length);
  MaybeType<Failure, void> Deliver(const uint8_t* data, size_t length, bool endOfPart);

  std::string boundary_;
  std::string delimiter_;  // CR LF "--" boundary
  uint32_t delimiterLength_;
  PartCallback onPart_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t used_ = 0;
  uint32_t held_ = 0;  // bytes at the end of the last piece that began the delimiter
  uint32_t partIndex_ = 0;
  uint32_t headerBytes_ = 0;
  std::unordered_map<std::string, std::string> partHeaders_;
  std::string headerName_;
  std::string headerValue_;
  State state_ = Start;
};

// The state of one answer to a range request.
struct RangeResponse {
  std::vector<RangeEntry> ranges;
  // Per range, the end of the stretch written from its start without a gap: a byte
  // counts as written once, when it extends that stretch, so an answer that sends one
  // range twice and another not at all does not add up to the requested total.
  std::vector<uint64_t> filledTo;
  uint64_t position = 0;  // file offset of the next answer byte
  std::unique_ptr<MultipartParser> parser;
  RangeSink* sink = nullptr;  // takes the bytes of ranges without a buffer
  uint32_t currentPart = 0xFFFFFFFF;
  bool hasContentRange = false;
  ContentRange contentRange;  // the answer's own, when hasContentRange
  // The file's length as the last Content-Range that named one says (the answer's or a
  // part's); 0 while none did ("*").
  uint64_t fileSize = 0;
  uint64_t written = 0;   // requested bytes stored
  uint64_t payload = 0;   // content bytes passed to Write, inside the ranges or not
  uint64_t received = 0;  // body bytes, multipart framing included

  // The first data of multipart part `partIndex` moves `position` to its Content-Range.
  MaybeType<Failure, void> GetPartContentRange(uint32_t partIndex, const uint8_t* data,
                                               uint32_t length, bool endOfPart);
  // Takes a body piece: through the multipart parser when there is one, else straight
  // to the writer.
  MaybeType<Failure, void> Receive(const uint8_t* data, size_t length);
};

namespace RangeWriter {
// Places `length` answer bytes that begin at file offset `response.position`.
void Write(RangeResponse& response, const uint8_t* data, uint32_t length);
}  // namespace RangeWriter

// The RangeResponse of a whole-file answer whose first `size` bytes go to `buffer`, or,
// when it is null, to `sink`.
std::unique_ptr<RangeResponse> MakeWholeFileResponse(uint8_t* buffer, uint64_t size, RangeSink* sink = nullptr);

// The RangeResponse for an answer with these headers (names lower case, later headers
// win) to a request for `ranges`. Failures, code 7: "Invalid Content-Range header
// {header}: ...", "Invalid Content-Type header {header}: No multipart boundary",
// "Multipart boundary too large".
MaybeType<Failure, std::unique_ptr<RangeResponse>> CreateRangeResponse(
    const HttpClient::HeaderList& headers, const std::vector<RangeEntry>& ranges);

}  // namespace Vell::PatchDownloader
