/*
 * Checks one-shot gzip compression and a streaming compressor by decoding their output with zlib.
 * The one-shot tests share a helper that guards the end of the buffer and a decoder that accepts a
 * single complete member with nothing after it. The stream test hands the pieces in order to one
 * decoder that keeps its state between them, so a piece has to decode from what has come so far.
 */
#include "base/Gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <iterator>
#include <string>
#include <vector>

namespace Vell::Compression {
namespace {

// Any gzip reader must take the output back: here zlib's inflate in gzip mode.
std::string Gunzip(const std::vector<uint8_t>& member) {
  z_stream stream = {};
  // 31 is the largest window, 15 bits, plus 16, which makes zlib expect the gzip header and
  // trailer.
  EXPECT_EQ(inflateInit2(&stream, 31), Z_OK);
  // One MiB is far above the 50000 bytes of the largest source here; with too little room Z_FINISH
  // could not reach Z_STREAM_END in its single call.
  std::string out(1 << 20, '\0');
  stream.next_in = const_cast<Bytef*>(member.data());
  stream.avail_in = static_cast<uInt>(member.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u) << "one complete member, nothing after it";
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

std::vector<uint8_t> Compress(const std::string& source, uint32_t capacity, int level,
                              int* status) {
  // The byte past the capacity is a guard that must keep its 0xAB; it also keeps the vector
  // non-empty when the capacity is 0.
  std::vector<uint8_t> out(capacity + 1, 0xAB);
  uint32_t length = capacity;
  *status = GzipCompress(out.data(), &length, reinterpret_cast<const uint8_t*>(source.data()),
                         static_cast<uint32_t>(source.size()), level);
  EXPECT_EQ(out[capacity], 0xAB) << "wrote past the capacity";
  if (*status != kGzipOk) {
    EXPECT_EQ(length, capacity) << "length changed on failure";
    return {};
  }
  out.resize(length);
  return out;
}

TEST(Gzip, OutputIsACompleteMemberThatDecompressesToTheSource) {
  std::string mixed;
  uint32_t x = 12345;
  for (int i = 0; i < 50000; ++i) {
    // One byte in three is pseudo-random and the others come from a nine-letter word, so the
    // source mixes parts that compress well with parts that hardly do.
    x = x * 1103515245 + 12345;
    mixed.push_back(i % 3 == 0 ? static_cast<char>(x >> 24) : "telemetry"[i % 9]);
  }
  for (const std::string& source : {std::string(""), std::string("a"), mixed}) {
    for (int level : {-1, 0, 1, 9}) {
      int status = -1;
      auto member = Compress(source, 200000, level, &status);
      ASSERT_EQ(status, kGzipOk) << level;
      ASSERT_GE(member.size(), 18u);
      EXPECT_EQ(member[0], 0x1f);
      EXPECT_EQ(member[1], 0x8b);
      EXPECT_EQ(Gunzip(member), source) << level;
    }
  }
  int status = -1;
  // 10 + 2 + 8 = 20: the empty block is 3 header bits and a 7-bit end code, rounded up to two
  // bytes.
  EXPECT_EQ(Compress("", 64, 6, &status).size(), 20u) << "header, empty block, trailer";
}

TEST(Gzip, TooSmallDestinationFailsWithoutPartialOutput) {
  const std::string source(4096, 'z');
  // Even an empty member takes 20 bytes, so 19 is too small whatever the source.
  for (uint32_t capacity : {0u, 4u, 12u, 19u}) {
    int status = -1;
    Compress(source, capacity, 6, &status);
    EXPECT_TRUE(status == kGzipFailed || status == kGzipOutputFull) << capacity << ": " << status;
  }
}

TEST(Gzip, InvalidLevelFailsToInitialise) {
  int status = -1;
  Compress("abc", 64, 42, &status);
  EXPECT_EQ(status, kGzipInitFailed);
}

// Inflates what has arrived so far with the window bits of the framing; a flushed piece
// must decode completely without the rest of the stream.
class Inflater {
 public:
  explicit Inflater(int windowBits) { EXPECT_EQ(inflateInit2(&stream_, windowBits), Z_OK); }
  ~Inflater() { inflateEnd(&stream_); }
  std::string Feed(const std::vector<uint8_t>& bytes, int* result) {
    std::string out(1 << 20, '\0');
    stream_.next_in = const_cast<Bytef*>(bytes.data());
    stream_.avail_in = static_cast<uInt>(bytes.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    *result = inflate(&stream_, Z_SYNC_FLUSH);
    EXPECT_EQ(stream_.avail_in, 0u);
    // total_out would count the earlier pieces too, so the length of this one comes from the room
    // left.
    out.resize(out.size() - stream_.avail_out);
    return out;
  }

 private:
  // Zeroed before the constructor body runs, because inflateInit2 reads the allocator fields.
  z_stream stream_ = {};
};

TEST(DeflateStream, EachFlushedPieceDecodesOnArrivalInEveryFraming) {
  const struct {
    DeflateStream::Framing framing;
    int windowBits;
    int firstByte;  // -1: raw data has no header to check
  } cases[] = {{DeflateStream::kGzip, 31, 0x1f}, {DeflateStream::kZlib, 15, 0x78}, {DeflateStream::kRaw, -15, -1}};
  // The empty piece must decode to nothing without ending the stream, and the last one is longer
  // than the 32 KB window.
  const std::string pieces[] = {std::string(3000, 'a'), "", "middle piece", std::string(70000, 'q')};
  for (const auto& c : cases) {
    DeflateStream stream;
    ASSERT_TRUE(stream.Start(c.framing, 6));
    Inflater inflater(c.windowBits);
    int result = Z_OK;
    for (size_t i = 0; i < std::size(pieces); ++i) {
      const bool last = i + 1 == std::size(pieces);
      std::vector<uint8_t> out;
      ASSERT_TRUE(stream.Compress(reinterpret_cast<const uint8_t*>(pieces[i].data()), pieces[i].size(), last, out));
      if (i == 0 && c.firstByte >= 0) {
        EXPECT_EQ(out[0], c.firstByte);
      }
      EXPECT_TRUE(inflater.Feed(out, &result) == pieces[i]) << c.windowBits << " piece " << i;
    }
    EXPECT_EQ(result, Z_STREAM_END) << "the last piece ends the stream";
    EXPECT_FALSE(stream.Started());
    std::vector<uint8_t> after;
    EXPECT_FALSE(stream.Compress(nullptr, 0, true, after)) << "an ended stream must be started again";
    EXPECT_TRUE(after.empty());
  }
}

TEST(DeflateStream, RefusedLevelLeavesTheStreamUnusable) {
  DeflateStream stream;
  EXPECT_FALSE(stream.Start(DeflateStream::kGzip, 42));
  std::vector<uint8_t> out;
  // Level and data are fine here apart from the refused Start, so the failure must come from the
  // stream never having started.
  EXPECT_FALSE(stream.Compress(reinterpret_cast<const uint8_t*>("x"), 1, true, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace Vell::Compression
