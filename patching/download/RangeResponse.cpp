/*
 * Places the body of an HTTP range answer at its file offsets. CreateRangeResponse reads the
 * headers and decides whether a multipart parser stands between Receive and RangeWriter::Write.
 * With a parser, Feed alternates between Parse, which reads boundary lines and part headers from a
 * buffer, and ReadBody, which passes part data through Deliver to GetPartContentRange; that sets
 * the shared position from the part's headers before writing. Without one, Receive writes
 * directly. Pieces must arrive in body order, because the position and the parser's state carry
 * over from one call to the next.
 */
#include "patching/download/RangeResponse.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "base/HttpHeaderValues.h"
#include "base/StringUtils.h"
#include "patching/download/PatchDownloader.h"
#include "patching/progress/NumberParsing.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchDownloader {

namespace {

constexpr int32_t kServerError = PatchErrors::DownloaderServerError;

}  // namespace

MaybeType<Failure, ContentRange> ParseContentRange(const std::string& value) {
  if (!Text::StartsWith(value, "bytes ")) return Failure("Unsupported range unit");
  const std::vector<std::string> pieces = Text::Split(value.substr(6), "/");
  if (pieces.size() != 2) return Failure("Invalid format");
  const std::vector<std::string> ends = Text::Split(pieces[0], "-");
  if (ends.size() != 2) return Failure("Invalid format");
  ContentRange range;
  MaybeType<Failure, uint64_t> start = StringToUInt64(ends[0], 10);
  if (start.Failed()) return start.TakeFailure().AddContext("Invalid start offset");
  MaybeType<Failure, uint64_t> end = StringToUInt64(ends[1], 10);
  if (end.Failed()) return end.TakeFailure().AddContext("Invalid end offset");
  // The end is inclusive, so "5-5" is a valid range of one byte and only an end below the start is
  // refused.
  if (*end < *start) return Failure("Invalid end offset");
  range.start = *start;
  range.end = *end;
  if (pieces[1] != "*") {
    MaybeType<Failure, uint64_t> total = StringToUInt64(pieces[1], 10);
    if (total.Failed()) return total.TakeFailure().AddContext("Invalid file size");
    range.total = *total;
  }
  return range;
}

MaybeType<Failure, std::string> ParseMultipartBoundary(const std::string& contentType) {
  // Other types return an empty string, which CreateRangeResponse takes to mean that no parser is
  // needed. Once the text occurs, it must also be the exact value of the first entry, so a header
  // that merely mentions it fails instead of being read as plain data.
  if (contentType.find("multipart/byteranges") == std::string::npos) return std::string();
  std::vector<Http::HeaderValueEntry> entries;
  Http::ParseHeaderValueList(entries, contentType);
  if (entries.empty() || entries.front().value != "multipart/byteranges") {
    return Failure("No multipart boundary");
  }
  const auto boundary = entries.front().parameters.find("boundary");
  // An empty boundary would read the multipart framing as range data.
  if (boundary == entries.front().parameters.end() || boundary->second.empty()) {
    return Failure("No multipart boundary");
  }
  return boundary->second;
}

// delimiter_ is built from boundary_, so boundary_ must stay declared before it: members are
// initialized in declaration order. The 4 added bytes are CR, LF and two hyphens, so the boundary
// "abc" gives a delimiter of 7 bytes.
MultipartParser::MultipartParser(std::string boundary, PartCallback onPart)
    : boundary_(std::move(boundary)),
      delimiter_("\r\n--" + boundary_),
      delimiterLength_(static_cast<uint32_t>(boundary_.size() + 4)),
      onPart_(std::move(onPart)),
      buffer_(new uint8_t[kBufferCapacity]) {}

// Needs at least two unread bytes, which both callers check first. The limit is tested before the
// append, so an overlong run never reaches the target string; the count covers names and values
// together and restarts at each boundary line.
MaybeType<Failure, void> MultipartParser::TakeHeaderRun(std::string& target, const uint8_t* data, size_t& p,
                                                        size_t end, bool nameRun) {
  // The last buffered byte waits for its successor: a CR there needs the byte after it.
  const uint8_t* last = data + end - 1;
  const uint8_t* q = data + p;
  while (q < last && *q != '\r' && !(nameRun && *q == ':')) ++q;
  const size_t length = static_cast<size_t>(q - (data + p));
  headerBytes_ += static_cast<uint32_t>(length);
  if (headerBytes_ > kMaxPartHeaderBytes) return Failure(kServerError, "Part header block too large");
  target.append(reinterpret_cast<const char*>(data + p), length);
  p += length;
  return Ok();
}

// Runs the state machine until a state lacks bytes, part data begins or the closing line is read.
// A state that needs more leaves its bytes unread, so the next call resumes at the same place with
// more behind them.
MaybeType<Failure, void> MultipartParser::Parse() {
  const uint8_t* data = buffer_.get();
  const size_t end = used_;
  size_t p = 0;
  bool needMore = false;
  while (state_ != Done && !needMore) {
    const size_t left = end - p;
    switch (state_) {
      case Start:
        if (left < 2) {
          needMore = true;
          break;
        }
        if (data[p] == '\r' && data[p + 1] == '\n') p += 2;
        state_ = Boundary;
        break;

      case Boundary:
        // The same length serves here although the CR LF has already been consumed: two hyphens,
        // the boundary and the two bytes after it, which tell a new part (CR LF) from the end of
        // the body (two hyphens). For "abc" that is again 7 bytes.
        if (left < delimiterLength_) {
          needMore = true;
          break;
        }
        if (data[p] != '-' || data[p + 1] != '-' ||
            std::memcmp(data + p + 2, boundary_.data(), boundary_.size()) != 0) {
          return Failure(kServerError, "Invalid multipart boundary");
        }
        p += 2 + boundary_.size();
        if (data[p] == '-' && data[p + 1] == '-') {
          state_ = Done;
        } else if (data[p] == '\r' && data[p + 1] == '\n') {
          p += 2;
          partHeaders_.clear();
          headerBytes_ = 0;
          state_ = HeaderName;
        } else {
          return Failure(kServerError, "Invalid multipart body");
        }
        break;

      case HeaderName: {
        if (left < 2) {
          needMore = true;
          break;
        }
        if (data[p] == '\r') {
          // A CR is the blank line that ends the headers only when no name has been collected;
          // after a partial name it means a line without a colon.
          if (!headerName_.empty()) return Failure(kServerError, "Incomplete part header");
          if (data[p + 1] != '\n') return Failure(kServerError, "Invalid part header block");
          p += 2;
          state_ = Body;
          break;
        }
        MaybeType<Failure, void> taken = TakeHeaderRun(headerName_, data, p, end, true);
        if (taken.Failed()) return taken;
        // The run may also have stopped at the last buffered byte or at a CR. The name then stays
        // in headerName_, and the next round extends or rejects it.
        if (p + 1 < end && data[p] == ':') {
          ++p;
          headerValue_.clear();
          state_ = HeaderValue;
        }
        break;
      }

      case HeaderValue: {
        if (left < 2) {
          needMore = true;
          break;
        }
        if (data[p] == '\r') {
          if (data[p + 1] != '\n') return Failure(kServerError, "Invalid part header");
          Text::ToLowerInPlace(headerName_);
          std::string value;
          Text::Trim(headerValue_, value, " \t\n\v\f\r");
          if (headerName_.empty() || value.empty()) {
            return Failure(kServerError, "Invalid part header name or value");
          }
          // Names are stored in lower case so that GetPartContentRange can look up "content-range"
          // directly. A repeated header replaces the earlier value.
          partHeaders_[headerName_] = std::move(value);
          headerName_.clear();
          headerValue_.clear();
          p += 2;
          state_ = HeaderName;
          break;
        }
        MaybeType<Failure, void> taken = TakeHeaderRun(headerValue_, data, p, end, false);
        if (taken.Failed()) return taken;
        break;
      }

      case Body:
        // Part data is read where it arrives (ReadBody), not from the buffer.
        needMore = true;
        break;

      case Done:
        break;
    }
  }
  if (state_ == Done) {
    used_ = 0;
    return Ok();
  }
  if (p > 0) {
    std::memmove(buffer_.get(), data + p, end - p);
    used_ = static_cast<uint32_t>(end - p);
  }
  return Ok();
}

// The callback runs before the part's state is reset, because GetPartContentRange reads
// PartHeaders() from inside it. On the last piece the index then moves on and the next bytes are
// read as a boundary line.
MaybeType<Failure, void> MultipartParser::Deliver(const uint8_t* data, size_t length, bool endOfPart) {
  MaybeType<Failure, void> delivered = onPart_(partIndex_, data, static_cast<uint32_t>(length), endOfPart);
  if (delivered.Failed()) return delivered.TakeFailure().AddContext("Error reading part {index}", partIndex_);
  if (endOfPart) {
    ++partIndex_;
    partHeaders_.clear();
    state_ = Boundary;
  }
  return Ok();
}

MaybeType<Failure, size_t> MultipartParser::ReadBody(const uint8_t* data, size_t length) {
  size_t p = 0;
  if (held_ != 0) {
    // The last piece ended with the delimiter's first `held_` bytes.
    const size_t wanted = delimiterLength_ - held_;
    const size_t n = std::min(wanted, length);
    // With the boundary "abc", a piece ending in CR LF and two hyphens leaves held_ at 4 and 3
    // bytes wanted. A next piece "ab" matches and raises held_ to 6; a following "c" completes the
    // delimiter, and only that 1 byte is reported as consumed.
    if (std::memcmp(data, delimiter_.data() + held_, n) == 0) {
      if (n < wanted) {
        held_ += static_cast<uint32_t>(n);
        return length;
      }
      held_ = 0;
      // The held bytes were never handed out, so the part ends with an empty delivery.
      MaybeType<Failure, void> ended = Deliver(data, 0, true);
      if (ended.Failed()) return ended.TakeFailure();
      // The hyphens and the boundary are read again as a boundary line.
      std::memcpy(buffer_.get(), delimiter_.data() + 2, delimiterLength_ - 2);
      used_ = delimiterLength_ - 2;
      return n;
    }
    // They were part data after all: they go out from the delimiter's own text.
    MaybeType<Failure, void> delivered = Deliver(reinterpret_cast<const uint8_t*>(delimiter_.data()), held_, false);
    held_ = 0;
    if (delivered.Failed()) return delivered.TakeFailure();
  }
  const std::string_view window(reinterpret_cast<const char*>(data), length);
  const size_t found = window.find(delimiter_);
  if (found != std::string_view::npos) {
    MaybeType<Failure, void> ended = Deliver(data, found, true);
    if (ended.Failed()) return ended.TakeFailure();
    return found + 2;  // the CRLF; the hyphens and the boundary are read as a boundary line
  }
  // A delimiter begins with the only CR it holds (a boundary holds none): only a tail
  // from the last CR may begin one.
  size_t end = length;
  // A whole delimiter would have been found above, so at most its length less one can be pending.
  // With a 7-byte delimiter and a 100-byte piece, only a CR at index 94 or later can count.
  const size_t tail = std::min<size_t>(length, delimiterLength_ - 1);
  const size_t cr = window.rfind('\r');
  if (cr != std::string_view::npos && cr >= length - tail &&
      std::memcmp(data + cr, delimiter_.data(), length - cr) == 0) {
    end = cr;
    held_ = static_cast<uint32_t>(length - cr);
  }
  if (end > p) {
    MaybeType<Failure, void> delivered = Deliver(data + p, end - p, false);
    if (delivered.Failed()) return delivered.TakeFailure();
  }
  // Held bytes count as consumed too: held_ alone is enough to restore them from delimiter_ on the
  // next call.
  return length;
}

MaybeType<Failure, void> MultipartParser::Feed(const uint8_t* data, size_t length) {
  // Boundary lines and part headers go through the buffer this many bytes at a time,
  // so that little of a part's data is buffered along with them.
  constexpr size_t kStructureStep = 256;
  for (;;) {
    if (state_ == Done) return Ok();
    if (state_ == Body) {
      // Part data is read from the piece; from the buffer only when its start was
      // buffered before this piece.
      const bool buffered = used_ != 0;
      if (!buffered && length == 0) return Ok();
      MaybeType<Failure, size_t> consumed = buffered ? ReadBody(buffer_.get(), used_) : ReadBody(data, length);
      if (consumed.Failed()) return consumed.TakeFailure();
      if (buffered) {
        std::memmove(buffer_.get(), buffer_.get() + *consumed, used_ - *consumed);
        used_ -= static_cast<uint32_t>(*consumed);
      } else {
        data += *consumed;
        length -= *consumed;
      }
      // A delimiter completed across pieces leaves its boundary line in the buffer.
      if (state_ != Body && used_ != 0) {
        MaybeType<Failure, void> structure = Parse();
        if (structure.Failed()) return structure;
      }
      continue;
    }
    // Buffered structure bytes have been read as far as they go: they wait for more.
    if (length == 0) return Ok();
    // A boundary line longer than one step simply collects in the buffer over several rounds.
    const size_t take = std::min<size_t>({length, kBufferCapacity - used_, kStructureStep});
    // A full buffer that Parse could not shorten would make this loop spin without progress.
    if (take == 0) return Failure(kServerError, "Invalid multipart body");
    std::memcpy(buffer_.get() + used_, data, take);
    used_ += static_cast<uint32_t>(take);
    data += take;
    length -= take;
    MaybeType<Failure, void> structure = Parse();
    if (structure.Failed()) return structure;
    // The unread bytes are then the tail of what was just copied, so the same bytes lie directly
    // before data. If 256 bytes were taken into an empty buffer and the headers ended after 100,
    // data steps back by 156 and ReadBody sees them in the caller's piece.
    if (state_ == Body && used_ != 0 && used_ <= take) {
      // The part's data began in what was just buffered: it is read from the piece.
      data -= used_;
      length += used_;
      used_ = 0;
    }
  }
}

MaybeType<Failure, void> RangeResponse::GetPartContentRange(uint32_t partIndex, const uint8_t* data,
                                                            uint32_t length, bool /*endOfPart*/) {
  // currentPart starts at 0xFFFFFFFF, so part 0 also counts as new. Later pieces of the same part
  // skip this block and continue where Write left the position.
  if (partIndex != currentPart) {
    const auto& headers = parser->PartHeaders();
    const auto header = headers.find("content-range");
    if (header == headers.end()) {
      return Failure(kServerError, "Error parsing part: No Content-Range header");
    }
    MaybeType<Failure, ContentRange> range = ParseContentRange(header->second);
    if (range.Failed()) {
      return range.TakeFailure()
          .AddContext("Error parsing part: Invalid Content-Range header {header}", header->second)
          .WithCode(kServerError);
    }
    position = range->start;
    currentPart = partIndex;
    // A part with "*" as its total must not erase a length that an earlier header gave.
    if (range->total != 0) fileSize = range->total;
  }
  RangeWriter::Write(*this, data, length);
  return Ok();
}

MaybeType<Failure, void> RangeResponse::Receive(const uint8_t* data, size_t length) {
  received += length;
  if (parser == nullptr) {
    while (length > 0) {
      // Write takes a 32-bit length, so a longer piece is passed on in slices.
      const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(length, 0x7FFFFFFF));
      RangeWriter::Write(*this, data, piece);
      data += piece;
      length -= piece;
    }
    return Ok();
  }
  return parser->Feed(data, length);
}

namespace RangeWriter {

// Cuts the data at range edges and handles one stretch per round. The ranges must be ascending and
// must not overlap, because the search below is binary and looks only at the nearest range before
// the position.
void Write(RangeResponse& response, const uint8_t* data, uint32_t length) {
  response.payload += length;
  auto& ranges = response.ranges;
  if (ranges.empty()) return;
  if (response.filledTo.size() != ranges.size()) {
    response.filledTo.clear();
    for (const RangeEntry& range : ranges) response.filledTo.push_back(range.offset);
  }
  uint64_t remaining = length;
  while (remaining > 0) {
    const uint64_t position = response.position;
    // Finds the first range that starts after the position, so the one before it is the only
    // candidate to hold it. With ranges {0,10} and {20,5} and position 12, the candidate ends at
    // 10, and the next 8 bytes are skipped as a gap.
    const auto next = std::upper_bound(ranges.begin(), ranges.end(), position,
                                       [](uint64_t at, const RangeEntry& range) { return at < range.offset; });
    uint64_t n = remaining;
    if (next != ranges.begin() && position - (next - 1)->offset < (next - 1)->size) {
      const RangeEntry& range = *(next - 1);
      const size_t index = static_cast<size_t>(next - 1 - ranges.begin());
      n = std::min(remaining, range.offset + range.size - position);
      if (range.buffer != nullptr) {
        std::memcpy(range.buffer + (position - range.offset), data, n);
      } else if (response.sink != nullptr) {
        response.sink->Take(position, data, static_cast<size_t>(n));
      }
      uint64_t& filledTo = response.filledTo[index];
      // For a range at 100, writing 100 to 120 counts 20 bytes. Writing 110 to 130 afterwards adds
      // only 10, and 140 to 150 is stored but adds nothing because 130 to 140 is still a gap.
      if (position <= filledTo && position + n > filledTo) {
        response.written += position + n - filledTo;
        filledTo = position + n;
      }
    } else if (next == ranges.begin()) {
      n = std::min(remaining, ranges.front().offset - position);
    } else if (next != ranges.end()) {
      n = std::min(remaining, next->offset - position);
    }
    // Saturates rather than wrapping, so that a hostile offset near 2^64 cannot bring
    // later bytes round to the first ranges.
    response.position = n > std::numeric_limits<uint64_t>::max() - position
                            ? std::numeric_limits<uint64_t>::max()
                            : position + n;
    data += n;
    remaining -= n;
  }
}

}  // namespace RangeWriter

// With no parser and the position at 0, Receive passes the body straight to Write; bytes past size
// fall outside the single range and are dropped.
std::unique_ptr<RangeResponse> MakeWholeFileResponse(uint8_t* buffer, uint64_t size, RangeSink* sink) {
  auto response = std::make_unique<RangeResponse>();
  response->ranges.push_back({0, size, buffer});
  response->sink = sink;
  response->filledTo.push_back(0);
  return response;
}

MaybeType<Failure, std::unique_ptr<RangeResponse>> CreateRangeResponse(
    const HttpClient::HeaderList& headers, const std::vector<RangeEntry>& ranges) {
  ContentRange contentRange;
  bool hasContentRange = false;
  std::string boundary;
  for (const auto& [name, value] : headers) {
    const std::string lowerName = Text::ToLower(name);
    if (lowerName == "content-range") {
      MaybeType<Failure, ContentRange> parsed = ParseContentRange(value);
      if (parsed.Failed()) {
        return parsed.TakeFailure().AddContext("Invalid Content-Range header {header}", value).WithCode(kServerError);
      }
      contentRange = *parsed;
      hasContentRange = true;
    } else if (lowerName == "content-type") {
      MaybeType<Failure, std::string> parsed = ParseMultipartBoundary(value);
      if (parsed.Failed()) {
        return parsed.TakeFailure().AddContext("Invalid Content-Type header {header}", value).WithCode(kServerError);
      }
      // Assigned even when empty, so a later Content-Type of another kind cancels an earlier
      // multipart one.
      boundary = parsed.TakeValue();
    }
  }
  // Keeps a boundary line within the parser's buffer: at most 32768 + 4 bytes out of 65536.
  if (boundary.size() > MultipartParser::kMaxBoundaryLength) {
    return Failure(kServerError, "Multipart boundary too large");
  }
  auto response = std::make_unique<RangeResponse>();
  response->ranges = ranges;
  response->filledTo.reserve(ranges.size());
  for (const RangeEntry& range : ranges) response->filledTo.push_back(range.offset);
  // Without a Content-Range the body is taken to start at the beginning of the file. For a
  // multipart body, each part sets the position again.
  response->position = hasContentRange ? contentRange.start : 0;
  response->hasContentRange = hasContentRange;
  response->contentRange = contentRange;
  response->fileSize = hasContentRange ? contentRange.total : 0;
  if (!boundary.empty()) {
    // The parser belongs to the response it calls back, so a plain pointer is enough. Moving the
    // unique_ptr keeps the address valid, but moving the RangeResponse object itself would leave
    // the callback pointing at the old one.
    RangeResponse* owner = response.get();
    response->parser = std::make_unique<MultipartParser>(
        std::move(boundary), [owner](uint32_t partIndex, const uint8_t* data, uint32_t length, bool endOfPart) {
          return owner->GetPartContentRange(partIndex, data, length, endOfPart);
        });
  }
  return response;
}

}  // namespace Vell::PatchDownloader
