/*
 * Decodes a chunked body with a state machine that persists between calls: size line, data, the
 * CRLF behind it and back again, until a chunk of size 0 leads to the trailer. Lines are consumed
 * only when complete, so the caller must offer unconsumed bytes again together with those that
 * follow. In Read, `continue` runs the next state on the remaining bytes, while `break` leaves the
 * switch and marks the reader broken for good.
 */
#include "remoting/transports/HttpChunkedBody.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace Vell::Http {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offset of the first CRLF in the bytes, or npos.
size_t FindLineEnd(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  return text.find("\r\n");
}

}  // namespace

bool ChunkedBodyReader::ReadSizeLine(const char* line, size_t length) {
  size_t at = 0;
  while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at < length && line[at] == '+') ++at;
  if (length - at >= 2 && line[at] == '0' && (line[at + 1] == 'x' || line[at + 1] == 'X')) at += 2;
  const size_t digits = at;
  uint64_t size = 0;
  for (; at < length && HexDigit(line[at]) >= 0; ++at) {
    size = size * 16 + static_cast<uint64_t>(HexDigit(line[at]));
    // Testing after each digit stops a long number early; the product cannot wrap as long as the
    // limit is below 2^60. "1F4" runs through 1, 31 and 500.
    if (size > maxChunkSize_) return false;
  }
  if (at == digits) return false;
  // Extensions after ";" are allowed and ignored; nothing else may follow the size.
  if (at < length && line[at] != ';') return false;
  remaining_ = size;
  state_ = size == 0 ? kTrailer : kData;
  return true;
}

ChunkedBodyReader::Status ChunkedBodyReader::Read(const uint8_t* data, size_t size, size_t& consumed, std::string& out,
                                                  size_t room) {
  consumed = 0;
  for (;;) {
    const uint8_t* at = data + consumed;
    const size_t left = size - consumed;
    switch (state_) {
      case kSizeLine: {
        // The window is the longest line plus its CRLF; a full window without a line end can only
        // be too long.
        const size_t end = FindLineEnd(at, std::min(left, kMaxSizeLine + 2));
        if (end == std::string_view::npos) {
          if (left >= kMaxSizeLine + 2) break;
          return kNeedMore;
        }
        if (!ReadSizeLine(reinterpret_cast<const char*>(at), end)) break;
        consumed += end + 2;
        continue;
      }
      case kData: {
        // With `room` used up this also ends in kNeedMore, so that status does not always mean
        // that input is lacking.
        const size_t take = static_cast<size_t>(std::min<uint64_t>({remaining_, left, room}));
        out.append(reinterpret_cast<const char*>(at), take);
        consumed += take;
        room -= take;
        remaining_ -= take;
        decoded_ += take;
        if (remaining_ != 0) return kNeedMore;
        state_ = kDataEnd;
        continue;
      }
      case kDataEnd:
        if (left < 2) return kNeedMore;
        if (at[0] != '\r' || at[1] != '\n') break;
        consumed += 2;
        state_ = kSizeLine;
        continue;
      case kTrailer: {
        // Kept lines and the CRLFs joining them count against the limit. Once it is reached the
        // window is 2 bytes, just enough for the empty line that ends the body.
        const size_t limit = trailers_.size() >= maxTrailerSize_ ? 0 : maxTrailerSize_ - trailers_.size();
        const size_t end = FindLineEnd(at, std::min(left, limit + 2));
        if (end == std::string_view::npos) {
          if (left >= limit + 2) break;
          return kNeedMore;
        }
        consumed += end + 2;
        if (end == 0) {
          state_ = kFinished;
          return kDone;
        }
        if (!trailers_.empty()) trailers_ += "\r\n";
        trailers_.append(reinterpret_cast<const char*>(at), end);
        continue;
      }
      case kFinished:
        return kDone;
      case kBroken:
        return kFailed;
    }
    state_ = kBroken;
    return kFailed;
  }
}

}  // namespace Vell::Http
