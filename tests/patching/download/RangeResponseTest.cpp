// Range headers, Content-Range values, multipart boundaries, the streaming multipart
// reader (at every split point of its input) and the writer into the range buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "patching/download/PatchDownloader.h"
#include "patching/download/RangeResponse.h"

namespace Vell::PatchDownloader {
namespace {

TEST(RangeHeader, TouchingRangesFormOneSpan) {
  // The pairs are offset and size, while the header names the first and last byte, so the end is
  // offset + size - 1. {0, 10} and {10, 5} meet at 10 and become 0-14; byte 15 is not asked for,
  // so {20, 5} opens a new span, 20-24. The last row ends at the largest 64-bit number when its
  // size is added, which must still fit.
  const std::pair<std::vector<ByteRange>, const char*> cases[] = {
      {{{0, 10}, {10, 5}, {20, 5}}, "bytes=0-14,20-24"},
      {{{100, 1}}, "bytes=100-100"},
      {{{0, 1}, {1, 1}, {2, 1}}, "bytes=0-2"},
      {{{5, 5}, {20, 1}, {30, 2}}, "bytes=5-9,20-20,30-31"},
      {{{18446744073709551614ull, 1}}, "bytes=18446744073709551614-18446744073709551614"},
  };
  for (const auto& [ranges, header] : cases) EXPECT_EQ(BuildRangeHeader(ranges), header);
}

TEST(ContentRange, ReadsStartEndAndTotal) {
  struct Case {
    const char* value;
    const char* failure;  // null: success with the numbers below
    uint64_t start, end, total;
  };
  // The end offset is the last byte itself, so 7-7 is a valid range of one byte, while 5-3 is
  // refused. An unknown total, written as a star, comes back as 0. The unit must match in case
  // too. Twenty nines exceed the largest 64-bit number, about 1.8e19, and must give an error, not
  // a wrapped offset.
  const Case cases[] = {
      {"bytes 100-199/1000", nullptr, 100, 199, 1000},
      {"bytes 0-9/*", nullptr, 0, 9, 0},
      {"bytes 7-7/8", nullptr, 7, 7, 8},
      {"bytes 5-3/10", "Invalid end offset", 0, 0, 0},
      {"items 0-9/10", "Unsupported range unit", 0, 0, 0},
      {"Bytes 0-9/10", "Unsupported range unit", 0, 0, 0},
      {"bytes 0-9", "Invalid format", 0, 0, 0},
      {"bytes 0-9/10/11", "Invalid format", 0, 0, 0},
      {"bytes 0-1-9/10", "Invalid format", 0, 0, 0},
      {"bytes x-9/10", "Invalid start offset: Not a number", 0, 0, 0},
      {"bytes -9/10", "Invalid start offset: Empty string", 0, 0, 0},
      {"bytes 0-99999999999999999999/*", "Invalid end offset: Out of range", 0, 0, 0},
      {"bytes 0-9/ten", "Invalid file size: Not a number", 0, 0, 0},
  };
  for (const Case& c : cases) {
    MaybeType<Failure, ContentRange> range = ParseContentRange(c.value);
    if (c.failure != nullptr) {
      ASSERT_TRUE(range.Failed()) << c.value;
      EXPECT_STREQ(range.GetFailure().GetMessage(), c.failure);
      // The bare parser fails with code 0. CreateRangeResponse puts the header's name and text in
      // front of the same message and gives code 7, as the RangeResponse tests below expect.
      EXPECT_EQ(range.GetFailure().GetCode(), 0);
    } else {
      ASSERT_TRUE(range.Succeeded()) << c.value;
      EXPECT_EQ(range->start, c.start);
      EXPECT_EQ(range->end, c.end);
      EXPECT_EQ(range->total, c.total);
    }
  }
}

TEST(MultipartBoundary, ComesFromTheFirstEntry) {
  struct Case {
    const char* type;
    const char* boundary;  // null: "No multipart boundary"
  };
  // Three outcomes are told apart: a boundary, an empty string for a type that is not multipart,
  // and a failure for a multipart type without a usable boundary. The type is found anywhere in
  // the value, so the text/plain row counts as multipart and then fails. Quotes are not removed:
  // they stay part of the boundary that comes back.
  const Case cases[] = {
      {"multipart/byteranges; boundary=00000000001", "00000000001"},
      {"multipart/byteranges; charset=x; boundary=\"q r\"", "\"q r\""},
      // Not multipart: the search for the type is case-sensitive.
      {"Multipart/ByteRanges;Boundary=AbC", ""},
      {"application/octet-stream", ""},
      {"text/plain; note=multipart/byteranges", nullptr},
      {"multipart/byteranges", nullptr},
      {"multipart/byteranges; boundary=", nullptr},
      {"multipart/byteranges; b=1", nullptr},
  };
  for (const Case& c : cases) {
    MaybeType<Failure, std::string> parsed = ParseMultipartBoundary(c.type);
    if (c.boundary == nullptr) {
      ASSERT_TRUE(parsed.Failed()) << c.type;
      EXPECT_STREQ(parsed.GetFailure().GetMessage(), "No multipart boundary");
    } else {
      ASSERT_TRUE(parsed.Succeeded()) << c.type;
      EXPECT_EQ(*parsed, c.boundary);
    }
  }
}

// Ranges with their own buffers, for RangeResponse tests.
struct Buffers {
  // Fills the buffers with dots, a character FileBytes never produces, so a byte that was not
  // written can be told from one that was.
  explicit Buffers(std::vector<ByteRange> requested) {
    storage.reserve(requested.size());  // the entries point into the strings
    for (const ByteRange& range : requested) {
      storage.emplace_back(range.size, '.');
      // The entry holds a bare pointer into the string in storage. Short strings may keep their
      // bytes inside the object itself, so moving them when the vector grows would leave the
      // pointer dangling. For the same reason a copy of Buffers would have entries that still
      // point into the first one.
      entries.push_back({range.offset, range.size, reinterpret_cast<uint8_t*>(storage.back().data())});
    }
  }
  std::vector<std::string> storage;
  std::vector<RangeEntry> entries;
};

// The letters run from A to W and repeat after 23 bytes, so data stored at a wrong offset shows up
// unless it is off by a multiple of 23. No carriage return or dash occurs, so the content can't be
// taken for a delimiter.
std::string FileBytes(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('A' + i % 23);
  return content;
}

// Builds one part with its leading delimiter. Both offsets are inclusive: 10 and 29 give 20 bytes.
// The start must not lie beyond the content, or substr throws. The closing delimiter is left to
// the caller, so that parts can be joined.
std::string Part(const std::string& boundary, const std::string& content, uint64_t start, uint64_t end) {
  return "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
         std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(content.size()) + "\r\n\r\n" +
         content.substr(start, end - start + 1);
}

// Hands over the body in two pieces. The split must not exceed the body's size, or the length of
// the second piece wraps round. A split of 0 or of the whole size makes one piece empty, which
// Receive has to accept.
MaybeType<Failure, void> Feed(RangeResponse& response, const std::string& body, size_t split) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(body.data());
  MaybeType<Failure, void> first = response.Receive(data, split);
  if (first.Failed()) return first;
  return response.Receive(data + split, body.size() - split);
}

TEST(MultipartParser, FindsPartsAtEverySplitPoint) {
  const std::string content = FileBytes(300);
  const std::string boundary = "3d6b6a416f9b5";
  const std::string body = Part(boundary, content, 10, 29) + Part(boundary, content, 100, 149) +
                           "\r\n--" + boundary + "--\r\ntrailing bytes are dropped";
  for (size_t split = 0; split <= body.size(); ++split) {
    // Buffers and response are made anew for each split, since bytes stored in an earlier round
    // would hide a part that this round failed to write.
    Buffers buffers({{10, 20}, {100, 50}});
    auto response = CreateRangeResponse({{"content-type", "multipart/byteranges; boundary=" + boundary}},
                                        buffers.entries);
    ASSERT_TRUE(response.Succeeded());
    ASSERT_TRUE(Feed(**response, body, split).Succeeded()) << "split at " << split;
    EXPECT_EQ((*response)->parser->GetState(), MultipartParser::Done) << split;
    EXPECT_EQ(buffers.storage[0], content.substr(10, 20)) << split;
    EXPECT_EQ(buffers.storage[1], content.substr(100, 50)) << split;
    // The two parts hold 20 + 50 = 70 bytes, and all of them were asked for, so written and
    // payload agree. The received count also covers delimiters, part headers and the dropped
    // trailing bytes.
    EXPECT_EQ((*response)->written, 70u);
    EXPECT_EQ((*response)->payload, 70u);
    EXPECT_EQ((*response)->received, body.size());
  }
}

TEST(MultipartParser, DeliversPartDataBeforeTheDelimiterArrivesStraightFromThePiece) {
  std::vector<std::pair<uint32_t, bool>> calls;
  std::string seen;
  std::vector<const uint8_t*> from;
  MultipartParser parser("B", [&](uint32_t part, const uint8_t* data, uint32_t length, bool end) {
    calls.emplace_back(part, end);
    seen.append(reinterpret_cast<const char*>(data), length);
    // Calls without data are left out, so that the list holds just the pointers that deliver
    // bytes.
    if (length != 0) from.push_back(data);
    return Ok();
  });
  const auto feed = [&parser](const std::string& bytes) {
    return parser.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  };
  const std::string head = "--B\r\nContent-Range: bytes 0-13/*\r\n\r\n";
  // The piece is a named string because its address is compared below, after Feed has returned.
  // Its last three bytes, a line break and one dash, could be the start of the next delimiter, so
  // the parser has to hold them back.
  const std::string first = head + "0123456789\r\n-";
  ASSERT_TRUE(feed(first).Succeeded());
  // Everything but the bytes that may begin the delimiter went out, from the piece itself.
  EXPECT_EQ(seen, "0123456789");
  ASSERT_EQ(from.size(), 1u);
  EXPECT_EQ(from[0], reinterpret_cast<const uint8_t*>(first.data()) + head.size());
  // They were data after all.
  ASSERT_TRUE(feed("xy").Succeeded());
  EXPECT_EQ(seen, "0123456789\r\n-xy");
  ASSERT_TRUE(feed("\r\n--B--").Succeeded());
  EXPECT_EQ(seen, "0123456789\r\n-xy");
  EXPECT_EQ(parser.GetState(), MultipartParser::Done);
  // The end of the part is reported once, by the last call. It brings no new bytes here, as the
  // text collected before the closing delimiter stays the same after it.
  EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, bool>>{{0, false}, {0, false}, {0, false}, {0, true}}));
}

TEST(MultipartParser, RefusesMalformedBodies) {
  const std::string head = "\r\n--B\r\n";
  // The rows follow the order of reading: the boundary, the two bytes after it, the header lines,
  // then the part's Content-Range. Text before the first delimiter is refused as well. The two
  // long rows never end their line, one in a header name and one in a value, so the size limit
  // must apply while a line is still open.
  const std::pair<std::string, const char*> cases[] = {
      {"preamble\r\n--B\r\nContent-Range: bytes 0-3/*\r\n\r\nabcd\r\n--B--", "Invalid multipart boundary"},
      {"\r\n--C\r\n", "Invalid multipart boundary"},
      {"\r\n--Bxx", "Invalid multipart body"},
      {head + "Content-Range bytes 0-3/*\r\n\r\n", "Incomplete part header"},
      {head + "\rX", "Invalid part header block"},
      {head + "Content-Range: bytes 0-3/*\rX", "Invalid part header"},
      {head + "Content-Range:   \r\n\r\n", "Invalid part header name or value"},
      {head + ": value\r\n\r\n", "Invalid part header name or value"},
      {head + "Content-Type: x\r\n\r\nabcd\r\n--B--", "Error reading part 0: Error parsing part: No Content-Range header"},
      {head + "Content-Range: bytes 3-0/*\r\n\r\nabcd\r\n--B--",
       "Error reading part 0: Error parsing part: Invalid Content-Range header bytes 3-0/*: Invalid end offset"},
      {head + std::string(MultipartParser::kMaxPartHeaderBytes + 2, 'h'), "Part header block too large"},
      {head + "X: " + std::string(MultipartParser::kMaxPartHeaderBytes + 2, 'v'), "Part header block too large"},
  };
  for (const auto& [body, message] : cases) {
    Buffers buffers({{0, 4}});
    auto response = CreateRangeResponse({{"content-type", "multipart/byteranges; boundary=B"}}, buffers.entries);
    ASSERT_TRUE(response.Succeeded());
    MaybeType<Failure, void> fed =
        (*response)->Receive(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    ASSERT_TRUE(fed.Failed()) << message;
    EXPECT_STREQ(fed.GetFailure().GetMessage(), message);
    EXPECT_EQ(fed.GetFailure().GetCode(), 7) << message;
  }
}

TEST(RangeResponse, HeadersChooseTheShapeOfTheAnswer) {
  Buffers buffers({{100, 100}});
  auto single = CreateRangeResponse({{"content-range", "bytes 100-199/1000"}}, buffers.entries);
  ASSERT_TRUE(single.Succeeded());
  // The position is the file offset of the next body byte. It comes from the start of the
  // Content-Range, so the 100 bytes received below land in the range that begins at offset 100.
  EXPECT_EQ((*single)->position, 100u);
  EXPECT_EQ((*single)->parser, nullptr);
  const std::string content = FileBytes(1000);
  ASSERT_TRUE((*single)->Receive(reinterpret_cast<const uint8_t*>(content.data()) + 100, 100).Succeeded());
  EXPECT_EQ(buffers.storage[0], content.substr(100, 100));
  EXPECT_EQ((*single)->written, 100u);
  EXPECT_EQ((*single)->payload, 100u);

  // The later of two headers counts.
  auto later = CreateRangeResponse({{"content-type", "multipart/byteranges; boundary=A"},
                                    {"Content-Type", "application/octet-stream"}},
                                   buffers.entries);
  // The names differ in case and still count as the same header. With the multipart type
  // overridden and no Content-Range given, the body is read as plain file data from offset 0.
  ASSERT_TRUE(later.Succeeded());
  EXPECT_EQ((*later)->parser, nullptr);
  EXPECT_EQ((*later)->position, 0u);

  // These answers are refused from their headers alone, before a body byte is taken. The boundary
  // of 32769 bytes is one above the longest that is accepted, which the next test reads.
  const std::pair<HttpClient::HeaderList, const char*> failures[] = {
      {{{"content-range", "bytes 9-1/*"}}, "Invalid Content-Range header bytes 9-1/*: Invalid end offset"},
      {{{"content-type", "multipart/byteranges"}},
       "Invalid Content-Type header multipart/byteranges: No multipart boundary"},
      {{{"content-type", "multipart/byteranges; boundary=" + std::string(32769, 'b')}}, "Multipart boundary too large"},
  };
  for (const auto& [headers, message] : failures) {
    auto created = CreateRangeResponse(headers, buffers.entries);
    ASSERT_TRUE(created.Failed()) << message;
    EXPECT_STREQ(created.GetFailure().GetMessage(), message);
    EXPECT_EQ(created.GetFailure().GetCode(), 7);
  }
}

TEST(RangeResponse, LongestBoundaryIsRead) {
  const std::string boundary(32768, 'b');
  const std::string content = FileBytes(10);
  const std::string body = Part(boundary, content, 2, 5) + "\r\n--" + boundary + "--";
  Buffers buffers({{2, 4}});
  auto response = CreateRangeResponse({{"content-type", "multipart/byteranges; boundary=" + boundary}}, buffers.entries);
  ASSERT_TRUE(response.Succeeded());
  // The cuts leave a lone carriage return in the first piece, fall inside the part's header lines,
  // and hold back the very last dash. The delimiters are over 32 KB long and still have to be
  // matched across the pieces.
  for (size_t split : {size_t(1), body.size() / 2, body.size() - 1}) {
    Buffers again({{2, 4}});
    auto fresh = CreateRangeResponse({{"content-type", "multipart/byteranges; boundary=" + boundary}}, again.entries);
    ASSERT_TRUE(Feed(**fresh, body, split).Succeeded()) << split;
    EXPECT_EQ(again.storage[0], content.substr(2, 4));
    EXPECT_EQ((*fresh)->written, 4u);
  }
}

TEST(RangeWriter, StoresOnlyRequestedBytesAndCountsEachOnce) {
  const std::string content = FileBytes(100);
  const auto bytes = [&content](uint64_t offset) { return reinterpret_cast<const uint8_t*>(content.data()) + offset; };

  // A server that joined two ranges into one part: the gap is counted but not stored.
  Buffers joined({{10, 10}, {30, 10}});
  RangeResponse response;
  response.ranges = joined.entries;
  // Forty bytes from offset 5 cover 5 to 44. Of these, 10-19 and 30-39 are stored, which makes 20
  // written; 5-9, 20-29 and 40-44 raise the payload count and nothing else.
  response.position = 5;
  RangeWriter::Write(response, bytes(5), 40);
  EXPECT_EQ(joined.storage[0], content.substr(10, 10));
  EXPECT_EQ(joined.storage[1], content.substr(30, 10));
  EXPECT_EQ(response.written, 20u);
  EXPECT_EQ(response.payload, 40u);

  // The first range sent twice and the second never: the total must not add up.
  Buffers twice({{0, 10}, {50, 10}});
  RangeResponse repeated;
  repeated.ranges = twice.entries;
  RangeWriter::Write(repeated, bytes(0), 10);
  // Makes the second write cover file bytes 0-9 again. Counted twice, they would give 20, the sum
  // of both requested sizes, and the answer would look complete with the second range still empty.
  repeated.position = 0;
  RangeWriter::Write(repeated, bytes(0), 10);
  EXPECT_EQ(repeated.written, 10u);
  EXPECT_EQ(repeated.payload, 20u);

  // An offset near the end of the number range never wraps round to the first range.
  Buffers low({{0, 10}});
  RangeResponse hostile;
  hostile.ranges = low.entries;
  // Four bytes fit up to the largest offset. If the position wrapped, the fifth would count as
  // file offset 0 and land in the requested range. The second write checks that the position kept
  // between calls does not wrap either.
  hostile.position = UINT64_MAX - 3;
  RangeWriter::Write(hostile, bytes(0), 8);
  RangeWriter::Write(hostile, bytes(0), 8);
  EXPECT_EQ(hostile.written, 0u);
  EXPECT_EQ(low.storage[0], std::string(10, '.'));
}

}  // namespace
}  // namespace Vell::PatchDownloader
