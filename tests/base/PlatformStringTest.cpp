/*
 * Pins how PlatformString stores and edits its text, chiefly through the capacity word: 0 for the
 * shared empty text, an odd number for a block of its own. The tests watch that word, the data
 * pointer and the allocation counters to see when a block is taken or given back. Several edits
 * read from the very string they change, so the old text must stay readable until the new one is
 * built.
 */
#include "base/PlatformString.h"

#include <gtest/gtest.h>

#include <string>

#include "base/Memory.h"

namespace Vell {
namespace {

TEST(PlatformString, BlocksHaveOddSizesAndOwnershipInBitZero) {
  PlatformString fresh;
  EXPECT_EQ(fresh.CapacityWord(), 0u);
  EXPECT_STREQ(fresh.Data(), "");

  // Five characters and the terminator make 6 bytes, raised to the odd 7; less the terminator,
  // that leaves room for 6.
  PlatformString five("hello");
  EXPECT_EQ(five.Length(), 5u);
  EXPECT_EQ(five.CapacityWord(), 7u);
  EXPECT_EQ(five.Capacity(), 6u);

  // Unlike a default-constructed string, this one owns a block: one byte for the terminator,
  // already odd.
  PlatformString empty("");
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_EQ(empty.CapacityWord(), 1u);

  PlatformString none(nullptr);
  EXPECT_EQ(none.Length(), 0u);
}

TEST(PlatformString, GrowsByHalfItsCapacityAtLeast) {
  PlatformString text("abcdef");  // capacity 6, full
  ASSERT_EQ(text.CapacityWord(), 7u);
  // Half of 6 is 3, so room grows to 9 characters: 10 bytes with the terminator, made odd as 11.
  ASSERT_TRUE(text.AppendChar('g'));
  EXPECT_EQ(text.CapacityWord(), 11u);
  EXPECT_STREQ(text.Data(), "abcdefg");

  PlatformString grown;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(grown.AppendChar(static_cast<char>('a' + i % 26)));
  EXPECT_EQ(grown.Length(), 1000u);
  EXPECT_EQ(grown.Data()[1000], '\0');
  EXPECT_EQ(grown.Data()[999], static_cast<char>('a' + 999 % 26));
}

TEST(PlatformString, AssigningEmptyToSharedEmptyWritesNothing) {
  PlatformString shared;
  const char* before = shared.Data();
  // An unchanged pointer and a word still 0 show that neither empty assignment took a block.
  EXPECT_TRUE(shared.Assign(PlatformString()));
  EXPECT_TRUE(shared.AssignCString(""));
  EXPECT_EQ(shared.Data(), before);
  EXPECT_EQ(shared.CapacityWord(), 0u);
}

TEST(PlatformString, AssignsCopiesLowersAndAppends) {
  PlatformString text;
  ASSERT_TRUE(text.AssignCString("Mixed CASE"));
  EXPECT_STREQ(text.Data(), "Mixed CASE");
  const char source[] = "ABC-xyz-ÄÖ";
  // The end is exclusive, and sizeof counts the terminator, hence the - 1. Only ASCII letters are
  // lowered; the bytes of Ä and Ö pass through.
  ASSERT_TRUE(text.AssignLower(source, source + sizeof source - 1));
  EXPECT_STREQ(text.Data(), "abc-xyz-ÄÖ");

  // Ranges that lie inside the string itself, smaller and (after growth) larger.
  ASSERT_TRUE(text.AssignRange(text.Data() + 4, text.Data() + 7));
  EXPECT_STREQ(text.Data(), "xyz");
  // Doubles the text from its own storage, 3 to 6 and then 12 characters, whether or not the block
  // has to change.
  ASSERT_TRUE(text.Append(text));
  ASSERT_TRUE(text.Append(text));
  EXPECT_STREQ(text.Data(), "xyzxyzxyzxyz");

  PlatformString copy(text);
  EXPECT_TRUE(copy.Equals(text));
  PlatformString moved(std::move(copy));
  EXPECT_STREQ(moved.Data(), "xyzxyzxyzxyz");
  EXPECT_EQ(copy.Length(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
}

TEST(PlatformString, PrintfFormatsAndEmptiesOnNothing) {
  PlatformString text;
  ASSERT_TRUE(text.Printf("%s=%d", "answer", 42));
  EXPECT_STREQ(text.Data(), "answer=42");
  EXPECT_EQ(text.Length(), 9u);
  std::string longText(5000, 'q');
  ASSERT_TRUE(text.Printf("<%s>", longText.c_str()));
  EXPECT_EQ(text.Length(), 5002u);
  EXPECT_EQ(std::string(text.Data()), "<" + longText + ">");
  // The old block is a valid argument while the text needs a new one.
  PlatformString small("ab");
  // "ab" fills its 3-byte block and the result needs 6 characters, so the arguments point into a
  // block that is being replaced.
  ASSERT_TRUE(small.Printf("%s%s%s", small.Data(), small.Data(), small.Data()));
  EXPECT_STREQ(small.Data(), "ababab");
  const char* empty = "";
  EXPECT_TRUE(text.Printf("%s", empty));
  EXPECT_EQ(text.Length(), 0u);
  EXPECT_STREQ(text.Data(), "");
}

TEST(PlatformString, ComparesPrefixesSuffixesAndWholeTexts) {
  PlatformString text("Hello.World");
  struct Case {
    const char* other;
    bool startsWith, startsWithNoCase, endsWith, endsWithNoCase;
  };
  // "Hello.World!" has 12 characters against 11, so lengths must be compared first: a suffix would
  // have to start at 11 - 12.
  const Case cases[] = {
      {"", true, true, true, true},
      {"Hello", true, true, false, false},
      {"hELLO", false, true, false, false},
      {"World", false, false, true, true},
      {"WORLD", false, false, false, true},
      {"Hello.World!", false, false, false, false},
      {"Hello.World", true, true, true, true},
  };
  for (const Case& c : cases) {
    PlatformString other(c.other);
    EXPECT_EQ(text.StartsWith(other), c.startsWith) << c.other;
    EXPECT_EQ(text.StartsWithNoCase(other), c.startsWithNoCase) << c.other;
    EXPECT_EQ(text.EndsWith(other), c.endsWith) << c.other;
    EXPECT_EQ(text.EndsWithNoCase(other), c.endsWithNoCase) << c.other;
  }
  EXPECT_TRUE(text.Equals(PlatformString("Hello.World")));
  EXPECT_FALSE(text.Equals(PlatformString("hello.world")));
  EXPECT_TRUE(text.EqualsNoCase(PlatformString("hello.WORLD")));
  EXPECT_FALSE(text.EqualsNoCase(PlatformString("hello.worlds")));
}

TEST(PlatformString, ReplaceCharHonoursLimitAndStart) {
  struct Case {
    uint32_t maxCount;
    uint32_t startOffset;
    uint32_t replaced;
    const char* result;
  };
  // A maxCount of 0 means no limit. Backslashes stand at 1, 3, 5 and 7, so starting at 3 includes
  // that one and replaces three.
  const Case cases[] = {
      {0, 0, 4, "a/b/c/d/"}, {2, 0, 2, "a/b/c\\d\\"}, {0, 3, 3, "a\\b/c/d/"},
      {0, 8, 0, "a\\b\\c\\d\\"},  // at the end
  };
  for (const Case& c : cases) {
    PlatformString path("a\\b\\c\\d\\");
    EXPECT_EQ(path.ReplaceChar('\\', '/', c.maxCount, path.Data() + c.startOffset), c.replaced);
    EXPECT_STREQ(path.Data(), c.result);
  }
  PlatformString path("x\\y");
  EXPECT_EQ(path.ReplaceChar('\\', '/', 0, nullptr), 1u);
  char elsewhere[] = "\\\\";
  // The text is now x/y and does hold a slash, so the count of 0 comes from a start outside the
  // text.
  EXPECT_EQ(path.ReplaceChar('/', '\\', 0, elsewhere), 0u);
  PlatformString shared;
  // The terminator is not part of the text; replacing it here would write into the shared empty
  // string.
  EXPECT_EQ(shared.ReplaceChar('\0', 'x', 0, nullptr), 0u);
}

TEST(PlatformString, MemoryComesFromTheAllocationLayer) {
  Memory::Counters before = Memory::ReadProcessCounters();
  {
    PlatformString text("counted");
    text.Grow(100);
  }
  // Read after the inner scope so the destructor has run: the first block goes when Grow(100)
  // replaces it, the second at the scope's end.
  Memory::Counters after = Memory::ReadProcessCounters();
  EXPECT_EQ(after.blocksAllocated - before.blocksAllocated, 2u);
  EXPECT_EQ(after.blocksFreed - before.blocksFreed, 2u);
}

TEST(PlatformString, RefusesTextsBeyondThirtyTwoBits) {
  PlatformString text("keep");
  EXPECT_FALSE(text.Grow(0xFFFFFFFFu));
  const char* base = text.Data();
  // A length of 2^32 would become 0 in 32 bits. It must be refused before any byte is read, since
  // the range runs far past the real block.
  EXPECT_FALSE(text.AssignRange(base, base + 0x100000000ull));
  EXPECT_FALSE(text.AssignRange(base + 2, base));
  EXPECT_STREQ(text.Data(), "keep");
}

}  // namespace
}  // namespace Vell
