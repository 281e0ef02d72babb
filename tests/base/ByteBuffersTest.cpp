/*
 * Checks a byte ring buffer, byte swapping and the C string helpers, using buffers small enough to
 * work out each position and terminator by hand. The ring tests feed counting bytes, so a lost,
 * repeated or misplaced byte changes the comparison. The copy and format tests check the returned
 * code together with what is left in the destination, since callers may read the buffer after a
 * failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "base/ByteOrder.h"
#include "base/CString.h"
#include "base/RingBuffer.h"

namespace Vell {
namespace {

// Counting bytes let two calls join up: Sequence(1, 6) ends at 6 and Sequence(7, 5) goes on from 7
// to 11.
std::vector<uint8_t> Sequence(uint8_t first, size_t count) {
  std::vector<uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// Equal positions describe an empty buffer as well as a full one, so Size and IsEmpty cannot be
// worked out from the positions alone.
TEST(RingBuffer, FullBufferHasEqualPositionsAndRefusesMore) {
  RingBuffer ring(8);
  auto bytes = Sequence(1, 8);
  EXPECT_EQ(ring.Write(bytes.data(), 8), 8u);
  EXPECT_EQ(ring.Size(), 8u);
  EXPECT_EQ(ring.FreeSpace(), 0u);
  EXPECT_EQ(ring.ReadPosition(), ring.WritePosition());
  EXPECT_FALSE(ring.IsEmpty());
  EXPECT_EQ(ring.Write(bytes.data(), 1), 0u);
}

TEST(RingBuffer, WrapsAroundAndReadsInOrder) {
  RingBuffer ring(8);
  auto first = Sequence(1, 6);
  auto second = Sequence(7, 5);
  uint8_t out[16] = {};
  ASSERT_EQ(ring.Write(first.data(), 6), 6u);
  ASSERT_EQ(ring.Read(out, 4), 4u);
  EXPECT_EQ(std::memcmp(out, first.data(), 4), 0);
  ASSERT_EQ(ring.Write(second.data(), 5), 5u);  // 2 bytes at the end, 3 at the start
  // The write began at 6 and stored 5 bytes: 6 + 5 - 8 = 3. The size is 6 - 4 + 5 = 7.
  EXPECT_EQ(ring.WritePosition(), 3u);
  EXPECT_EQ(ring.Size(), 7u);

  uint8_t peeked[16] = {};
  // Asking for 16 returns the 7 stored bytes, and Peek leaves them in place, so the Read after it
  // must deliver the same ones.
  EXPECT_EQ(ring.Peek(peeked, 16), 7u);
  EXPECT_EQ(ring.Size(), 7u);
  EXPECT_EQ(ring.Read(out, 16), 7u);
  const uint8_t expected[] = {5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(std::memcmp(out, expected, 7), 0);
  EXPECT_EQ(std::memcmp(peeked, expected, 7), 0);
  EXPECT_TRUE(ring.IsEmpty());
  // Reading 7 bytes from position 4 would end at 3; both positions are 0 because a buffer that
  // becomes empty starts over.
  EXPECT_EQ(ring.ReadPosition(), 0u);
  EXPECT_EQ(ring.WritePosition(), 0u);
}

TEST(RingBuffer, PartialTransfersReportTheirCounts) {
  RingBuffer ring(5);
  auto bytes = Sequence(1, 9);
  EXPECT_EQ(ring.Write(bytes.data(), 9), 5u);
  EXPECT_EQ(ring.Consume(2), 2u);
  EXPECT_EQ(ring.Write(bytes.data(), 9), 2u);  // ends exactly at the end
  // The first write filled all 5 bytes, so the second continues at 0 and its 2 bytes end at 2.
  EXPECT_EQ(ring.WritePosition(), 2u);
  EXPECT_EQ(ring.Consume(100), 5u);  // more than stored: what is stored
  EXPECT_EQ(ring.Consume(1), 0u);
  uint8_t out[4];
  EXPECT_EQ(ring.Read(out, 4), 0u);
}

TEST(RingBuffer, AttachedStorageAndZeroCapacity) {
  uint8_t storage[4] = {};
  // A ring without storage transfers nothing. Once attached it works directly in the caller's
  // array, which therefore has to outlive its use by the ring.
  RingBuffer ring;
  EXPECT_EQ(ring.Write("x", 1), 0u);
  EXPECT_EQ(ring.Consume(1), 0u);
  ring.Attach(storage, sizeof storage);
  EXPECT_EQ(ring.Write("abcdef", 6), 4u);
  EXPECT_EQ(std::memcmp(storage, "abcd", 4), 0);
  RingBuffer none(0);
  EXPECT_EQ(none.FreeSpace(), 0u);
  EXPECT_EQ(none.Write("x", 1), 0u);
}

// Every byte within a value is different, so one that lands in the wrong place shows.
TEST(ByteOrder, SwapsReverseTheBytes) {
  EXPECT_EQ(ByteOrder::Swap16(0x1234), 0x3412);
  EXPECT_EQ(ByteOrder::Swap32(0x01020304u), 0x04030201u);
  EXPECT_EQ(ByteOrder::Swap64(0x0807060504030201ull), 0x0102030405060708ull);
}

TEST(CString, ComparisonsFollowTheirFoldingAndSigns) {
  using namespace Platform;
  // StrNCmpA is held to exactly -1, 0 and 1; the folding comparisons below promise only a sign
  // when the texts differ.
  EXPECT_EQ(StrNCmpA("ab", "ac", 2), -1);
  EXPECT_EQ(StrNCmpA("ac", "ab", 2), 1);
  EXPECT_EQ(StrNCmpA("ab", "ac", 0), 0);
  EXPECT_EQ(StrNCmpA("ab", "ab\0x", 8), 0);    // stops after the shared NUL
  // As a signed byte 0x80 is -128 and sorts before "a" (97); compared unsigned it would be 128 and
  // sort after it.
  EXPECT_EQ(StrNCmpA("\x80", "a", 1), -1);     // signed bytes
  EXPECT_LT(StrNICmpA("ABC", "abd", 3), 0);
  EXPECT_EQ(StrNICmpA("ABC", "abd", 0), 0);
  EXPECT_EQ(StrNICmpA("HeLLo", "hEllo", 5), 0);
  EXPECT_EQ(StrICmp("Path/File", "path/FILE"), 0);
  EXPECT_GT(StrICmp("b", "A"), 0);
  // Whole lengths: a NUL inside a text is compared like any other byte.
  EXPECT_EQ(CompareFolded(std::string_view("A\0b", 3), std::string_view("a\0B", 3)), 0);
  EXPECT_LT(CompareFolded(std::string_view("a\0b", 3), std::string_view("a\0c", 3)), 0);
  // Equal up to the end of the shorter text, which then sorts first.
  EXPECT_LT(CompareFolded("ab", "AbC"), 0);
  EXPECT_GT(CompareFolded("b", "A"), 0);
  EXPECT_EQ(StrRChr("a/b/c", '/') - "a/b/c", 3);  // NOLINT: same literal pooled
  EXPECT_EQ(StrRChr("abc", '/'), nullptr);
  EXPECT_EQ(StrLen("four"), 4u);
  EXPECT_EQ(StrLenA(nullptr), 0u);
}

TEST(CString, BoundedCopiesNeverOverrun) {
  using namespace Platform;
  char buffer[6];
  EXPECT_EQ(StrCopy(buffer, sizeof buffer, "fiver"), kCopyOk);
  EXPECT_STREQ(buffer, "fiver");
  // Six characters and the NUL need 7 bytes. The copy fails and empties the buffer, so no cut text
  // is left that could pass for a whole one.
  EXPECT_EQ(StrCopy(buffer, sizeof buffer, "sixsix"), kCopyTooLong);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(StrCopy(buffer, 0, "x"), kCopyInvalidArgument);
  EXPECT_EQ(StrCopy(buffer, sizeof buffer, nullptr), kCopyInvalidArgument);

  struct Case {
    const char* source;
    size_t count;
    int result;
    const char* text;
  };
  // With kTruncate the copy keeps what fits, 5 characters and the NUL, and reports the cut. An
  // explicit count is a demand: 6 characters of "abcdefgh" do not fit, so the buffer is emptied. A
  // source shorter than the count ends at its NUL, as "ab" does.
  const Case cases[] = {
      {"thread-name-that-is-long", kTruncate, kCopyTruncated, "threa"},
      {"short", kTruncate, kCopyOk, "short"},
      {"abcdefgh", 3, kCopyOk, "abc"},
      {"abcdefgh", 6, kCopyTooLong, ""},
      {"ab", 6, kCopyOk, "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrNCopy(buffer, sizeof buffer, c.source, c.count), c.result) << c.source;
    EXPECT_STREQ(buffer, c.text) << c.source;
  }
  // A source without a NUL is read no further than the count.
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(StrNCopy(buffer, sizeof buffer, unterminated, 3), kCopyOk);
  EXPECT_STREQ(buffer, "xyz");

  char16_t wide[4];
  EXPECT_TRUE(WcsCopy(wide, 4, u"abc"));
  EXPECT_EQ(WcsLen(wide), 3u);
  EXPECT_EQ(WcsChr(wide, u'b'), wide + 1);
  // The terminator counts as part of the text, so searching for 0 finds it at index 3 instead of
  // failing.
  EXPECT_EQ(WcsChr(wide, 0), wide + 3);
  EXPECT_EQ(WcsChr(wide, u'z'), nullptr);
  EXPECT_FALSE(WcsCopy(wide, 4, u"abcd"));
  EXPECT_EQ(wide[0], 0);
}

TEST(CString, FormattingTruncatesAndSaysSo) {
  using namespace Platform;
  char buffer[8];
  EXPECT_EQ(SPrintf(buffer, sizeof buffer, "%d-%s", 12, "ab"), 5);
  EXPECT_STREQ(buffer, "12-ab");
  // Unlike StrCopy, a text that is too long stays in the buffer cut to 7 characters and the NUL,
  // and only the -1 tells of it. Exactly 7 characters still fit and return 7.
  EXPECT_EQ(SPrintf(buffer, sizeof buffer, "%s", "0123456789"), -1);
  EXPECT_STREQ(buffer, "0123456");
  EXPECT_EQ(SPrintf(buffer, sizeof buffer, "%s", "1234567"), 7);
  EXPECT_EQ(SPrintf(buffer, 0, "x"), -1);
}

TEST(CString, AtoIReadsLikeTheRuntimeAndSaturates) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Leading white space and a sign are accepted and reading stops at the first character that is
  // no digit. One past the largest value, 2147483648, stays at INT32_MAX instead of wrapping to a
  // negative number.
  const Case cases[] = {{"42", 42},          {"  -17xyz", -17},       {"+8", 8},
                        {"", 0},             {"abc", 0},              {"2147483647", INT32_MAX},
                        {"2147483648", INT32_MAX}, {"-2147483648", INT32_MIN},
                        {"-99999999999999999999", INT32_MIN}, {"\t\n 7", 7}};
  for (const Case& c : cases) EXPECT_EQ(Platform::AtoI(c.text), c.value) << c.text;
  EXPECT_EQ(Platform::AtoI(nullptr), 0);
}

TEST(CString, FillsBytes) {
  uint8_t bytes[5] = {1, 2, 3, 4, 5};
  Platform::FillBytes(bytes, 0xEE, 4);
  Platform::MemSet(bytes, 0x11, 1);
  // The fill of 4 must spare the fifth byte, and the later one of 1 replaces only the first.
  const uint8_t expected[] = {0x11, 0xEE, 0xEE, 0xEE, 5};
  EXPECT_EQ(std::memcmp(bytes, expected, 5), 0);
}

}  // namespace
}  // namespace Vell
