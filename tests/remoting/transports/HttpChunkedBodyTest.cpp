/*
 * Checks ChunkedBodyReader with well-formed, malformed and oversized chunked bodies. Decode plays
 * the connection: it adds a piece to a buffer, offers the whole buffer to the reader and drops
 * what the reader consumed, so unread bytes come back in front of the next piece. The tests then
 * compare the decoded text, the trailers and the count of consumed bytes.
 */
#include "remoting/transports/HttpChunkedBody.h"

#include <gtest/gtest.h>

#include <string>

namespace Vell::Http {
namespace {

// Feeds the text to a reader in pieces of `step` bytes, as a connection would.
ChunkedBodyReader::Status Decode(const std::string& text, size_t step, std::string& out, ChunkedBodyReader& reader,
                                 size_t& used) {
  std::string pending;
  used = 0;
  ChunkedBodyReader::Status status = ChunkedBodyReader::kNeedMore;
  for (size_t at = 0; at < text.size() && status == ChunkedBodyReader::kNeedMore; at += step) {
    pending += text.substr(at, step);
    size_t consumed = 0;
    status = reader.Read(reinterpret_cast<const uint8_t*>(pending.data()), pending.size(), consumed, out, 1 << 20);
    // Unconsumed bytes stay in front, so a size line split over two pieces is offered whole once
    // its rest has come.
    pending.erase(0, consumed);
    // The sum ends as the offset in the text just past the body, whatever the step was.
    used += consumed;
  }
  return status;
}

TEST(ChunkedBodyReader, DecodesWithExtensionsAndTrailersInAnyPieces) {
  // The sizes cover an extension after the digits and an 0x prefix: 5 bytes of "hello" and 6 of "
  // world" make the 11 that Decoded() reports.
  const std::string body = "5;name=value\r\nhello\r\n0x6\r\n world\r\n0\r\nX-Sum: 11\r\nX-Two: 2\r\n\r\nNEXT";
  for (size_t step : {1u, 3u, 1000u}) {
    ChunkedBodyReader reader(65536, 16384);
    std::string out;
    size_t used = 0;
    ASSERT_EQ(Decode(body, step, out, reader, used), ChunkedBodyReader::kDone) << step;
    EXPECT_EQ(out, "hello world");
    EXPECT_EQ(reader.Decoded(), 11u);
    EXPECT_EQ(reader.Trailers(), "X-Sum: 11\r\nX-Two: 2");
    EXPECT_EQ(body.substr(used), "NEXT") << "bytes after the body stay for the next request";
  }
}

TEST(ChunkedBodyReader, RoomLimitsWhatOneCallDecodes) {
  // The size is hexadecimal, so "a" announces the ten digits that follow.
  const std::string body = "a\r\n0123456789\r\n0\r\n\r\n";
  ChunkedBodyReader reader(65536, 16384);
  std::string out;
  size_t consumed = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  EXPECT_EQ(reader.Read(bytes, body.size(), consumed, out, 4), ChunkedBodyReader::kNeedMore);
  EXPECT_EQ(out, "0123");
  size_t more = 0;
  // The second call starts at the first unconsumed byte and appends to out, finishing the chunk
  // that the first one left after 4 bytes.
  EXPECT_EQ(reader.Read(bytes + consumed, body.size() - consumed, more, out, 100), ChunkedBodyReader::kDone);
  EXPECT_EQ(out, "0123456789");
}

TEST(ChunkedBodyReader, RefusesMalformedAndOversizedBodies) {
  // The size 10001 is hexadecimal for 65537, one more than the 65536 given to the reader, and the
  // 20000 trailer bytes exceed its 16384.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"data without CRLF", "3\r\nabcX\r\n0\r\n\r\n"},
      {"size beyond the limit", "10001\r\n"},
      {"no digits", "\r\n"},
      {"junk after the size", "5 \r\nhello\r\n"},
      {"negative size", "-5\r\nhello\r\n"},
      {"bare LF", "5\nhello\r\n0\r\n\r\n"},
      {"endless size line", std::string(ChunkedBodyReader::kMaxSizeLine + 2, '1')},
      {"endless trailers", "0\r\n" + std::string(20000, 'x')},
  };
  for (const auto& c : cases) {
    ChunkedBodyReader reader(65536, 16384);
    std::string out;
    size_t used = 0;
    EXPECT_EQ(Decode(c.body, 7, out, reader, used), ChunkedBodyReader::kFailed) << c.name;
    size_t consumed = 0;
    // An empty read after the failure must not fall back to kNeedMore.
    EXPECT_EQ(reader.Read(nullptr, 0, consumed, out, 10), ChunkedBodyReader::kFailed) << c.name << ": stays failed";
  }
}

}  // namespace
}  // namespace Vell::Http
