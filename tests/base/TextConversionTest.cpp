/*
 * Checks conversion between UTF-8, UTF-16 and UTF-32 at three levels: the checked converters, the
 * transcoder that does not validate, and the decoder for single code points. Checked conversions
 * answer invalid input with an empty text, while the transcoder passes stray units through and
 * reports counts. The decoder instead returns a status saying what is wrong. Several tests hold
 * one level against another, so a change to the rules of one has to be matched in the others.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/TextConverter.h"
#include "base/TextTranscoder.h"
#include "base/Utf8Decoder.h"

namespace Vell {
namespace {

// Bytes in a heap block of exactly their size, so that the sanitizer sees any read
// past the end.
struct ExactBytes {
  // An empty text still gets a block of one byte, but size stays 0, so begin() equals end() and
  // nothing in the block counts as input.
  explicit ExactBytes(const std::string& bytes)
      : size(bytes.size()), data(new char[bytes.size() ? bytes.size() : 1]) {
    std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  const char* begin() const { return data.get(); }
  const char* end() const { return data.get() + size; }
  size_t size;
  std::unique_ptr<char[]> data;
};

const std::string kMixedScript =
    "Update 2.4 — Обновление загружено. 更新をダウンロードしました。 "
    "Ενημέρωση ολοκληρώθηκε ✓ 🎮🚀 Ça marche, naïve café. 업데이트 완료 "
    "التحديث مكتمل, עדכון הושלם.";

// The unchecked transcoder agrees with the checked converters on valid text.
std::u16string Reference(const std::string& text) {
  std::u16string out;
  Text::Utf8ToWideInto(text, out);
  return out;
}

TEST(TextConverter, ValidTextRoundTripsAtEveryAlignment) {
  // F4 8F BF BF is U+10FFFF, the highest code point. The next text puts a single two-byte letter
  // between long ASCII runs, so a fast path for ASCII has to stop and resume.
  std::vector<std::string> texts = {kMixedScript, "plain ascii only", "é", "\xF4\x8F\xBF\xBF",
                                    std::string(100, 'a') + "ж" + std::string(40, 'b')};
  // Non-ASCII text at every offset around the vector paths' 8- and 16-unit blocks.
  for (size_t prefix = 0; prefix < 40; ++prefix) {
    // The middle part is 13 bytes and 5 UTF-16 units. The tail varies from 0 to 16 letters, so the
    // end of the text also falls at different offsets: prefix 20 gives 20 + 13 + 3 = 36 bytes.
    texts.push_back(std::string(prefix, 'x') + "日本€😀" + std::string(prefix % 17, 'y'));
  }
  for (const std::string& text : texts) {
    std::u16string wide = Text::Utf8ToWide(text);
    EXPECT_EQ(wide, Reference(text)) << text;
    EXPECT_EQ(Text::WideStringToUtf8(wide), text);
    // The variants for C strings stop at the first NUL. None of these texts holds one, so they
    // must agree with the sized variants.
    EXPECT_EQ(Text::WideToUtf8(wide.c_str()), text);
    EXPECT_EQ(Text::Utf8CStringToWide(text.c_str()), wide);
    std::u32string utf32 = Text::Utf8ToUtf32(text);
    EXPECT_EQ(Text::Utf32ToUtf8(utf32), text);
    EXPECT_EQ(Text::Utf8CStringToUtf32(text.c_str()), utf32);
  }
}

TEST(TextConverter, SupplementaryCharactersBecomePairsInUtf16Only) {
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
  // Taking 0x10000 from U+1F600 leaves 0xF600. Its upper ten bits, 0x3D, are added to 0xD800 and
  // its lower ten, 0x200, to 0xDC00, giving D83D DE00.
  EXPECT_EQ(Text::Utf8ToWide(grin), std::u16string(u"\xD83D\xDE00"));
  EXPECT_EQ(Text::Utf8ToUtf32(grin), std::u32string(U"\U0001F600"));
}

TEST(TextConverter, InvalidInputGivesTheEmptyText) {
  const std::string invalid[] = {
      "\xFF",                  // never a lead byte
      "\x80",                  // stray continuation
      "\xC0\x80",              // overlong NUL
      "\xE0\x80\xAF",          // overlong slash
      "\xED\xA0\x80",          // surrogate
      "\xF4\x90\x80\x80",      // above U+10FFFF
      "\xF5\x80\x80\x80",      // lead of nothing valid
      "\xE2\x28\xA1",          // missing continuation
      "\xE2\x82",              // cut short at the end
      "\xF0\x9F\x98",          // cut short at the end
  };
  // One bad sequence empties the whole result; the valid text before it is not returned. The runs
  // of 37 and 16 letters make sure the error is also found after a stretch of plain ASCII.
  for (const std::string& bad : invalid) {
    // Alone, at the end of a long ASCII run and in the middle of text.
    for (const std::string& text :
         {bad, std::string(37, 'a') + bad, "Обн" + bad + "ok", std::string(16, 'z') + bad}) {
      EXPECT_TRUE(Text::Utf8ToWide(text).empty()) << text;
      EXPECT_TRUE(Text::Utf8ToUtf32(text).empty()) << text;
      EXPECT_TRUE(Text::Utf8CStringToWide(text.c_str()).empty()) << text;
      // For the sequences cut short, a validator that trusted the lead byte's length would read
      // beyond this block.
      ExactBytes bytes(text);
      EXPECT_FALSE(Text::IsValidUtf8(bytes.begin(), static_cast<uint32_t>(bytes.size)));
    }
  }
  EXPECT_TRUE(Text::Utf8ToWide("").empty());
  EXPECT_TRUE(Text::Utf8CStringToWide(nullptr).empty());

  // The literal is split before b because b is a hex digit and would be taken into the escape. The
  // x in the next row is none, so it needs no split.
  const std::u16string badWide[] = {
      u"\xD83D",            // high surrogate at the end
      u"a\xDE00" u"b",      // low surrogate alone
      u"\xD83Dx",           // high surrogate without its low one
      std::u16string(20, u'q') + u"\xDBFF",
  };
  for (const std::u16string& wide : badWide) {
    EXPECT_TRUE(Text::WideStringToUtf8(wide).empty());
    EXPECT_TRUE(Text::WideToUtf8(wide.c_str()).empty());
  }
  // 0x110000 is the first value above the Unicode range, and 0xD800 is a surrogate, which is no
  // character in UTF-32.
  EXPECT_TRUE(Text::Utf32ToUtf8(std::u32string(1, char32_t{0x110000})).empty());
  EXPECT_TRUE(Text::Utf32ToUtf8(std::u32string(1, char32_t{0xD800})).empty());
}

TEST(TextConverter, ResultEqualToTheErrorTextIsEmpty) {
  const std::string errorText(Text::kConversionErrorText);
  // A result that equals this text is treated as a failure, so a caller cannot convert these exact
  // 29 characters. Changing the constant changes which input is refused.
  ASSERT_EQ(errorText.size(), 29u);
  std::u16string wideError(errorText.begin(), errorText.end());
  std::u32string utf32Error(errorText.begin(), errorText.end());
  EXPECT_TRUE(Text::Utf8ToWide(errorText).empty());
  EXPECT_TRUE(Text::Utf8ToUtf32(errorText).empty());
  EXPECT_TRUE(Text::WideStringToUtf8(wideError).empty());
  EXPECT_TRUE(Text::Utf32ToUtf8(utf32Error).empty());
  // One character more is an ordinary text.
  EXPECT_EQ(Text::Utf8ToWide(errorText + "!").size(), 30u);
}

TEST(TextConverter, Utf32EndsAtTheFirstNul) {
  // The text is five units long, but the conversion stops at the NUL in third place although the
  // length is known.
  std::u32string text = U"ab";
  text.push_back(0);
  text += U"cd";
  EXPECT_EQ(Text::Utf32ToUtf8(text), "ab");
}

TEST(TextConverter, NarrowConversionFollowsTheCurrentLocale) {
  EXPECT_EQ(Text::WideToUtf8Checked("plain text 123"), "plain text 123");
  EXPECT_TRUE(Text::WideToUtf8Checked("\xFF").empty());
  // A null locale only asks for the current setting and changes nothing. The result for a
  // non-ASCII letter depends on that setting, so it is checked only under "C".
  const char* locale = std::setlocale(LC_CTYPE, nullptr);
  if (locale && std::strcmp(locale, "C") == 0) {
    EXPECT_TRUE(Text::WideToUtf8Checked("café").empty());
  }
}

TEST(TextConverter, SharedConverterConverts) {
  // The shared object must give the same results as the free functions, including the empty text
  // for invalid input.
  TextConverter::Pointer converter = TextConverter::Create();
  ASSERT_NE(converter, nullptr);
  std::u16string wide = converter->Utf8ToWide(kMixedScript);
  EXPECT_EQ(wide, Reference(kMixedScript));
  EXPECT_EQ(converter->WideStringToUtf8(wide), kMixedScript);
  EXPECT_EQ(converter->WideToUtf8(wide.c_str()), kMixedScript);
  EXPECT_TRUE(converter->Utf8ToWide("\xC0\x80").empty());
}

TEST(Utf8Decoder, ReportsWhySequencesAreInvalid) {
  struct Case {
    std::string bytes;
    int32_t status;
    // Compared only for rows that decode; the 0 in the other rows is a filler.
    uint32_t codePoint;
  };
  // Each overlong row encodes a value that fits a shorter form: C1 BF is 0x7F in two bytes, E0 9F
  // BF is 0x7FF in three and F0 8F BF BF is 0xFFFF in four. F7 still counts as a lead of four
  // bytes and is refused for its value, 0x1FFFFF, whereas F8 is refused as a lead.
  const Case cases[] = {
      {"A", Utf8::kDecoded, 0x41},
      {"\xC3\xA9", Utf8::kDecoded, 0xE9},
      {"\xE2\x82\xAC", Utf8::kDecoded, 0x20AC},
      {"\xF4\x8F\xBF\xBF", Utf8::kDecoded, 0x10FFFF},
      {"", Utf8::kTruncated, 0},
      {"\xE2\x82", Utf8::kTruncated, 0},
      {"\xF0", Utf8::kTruncated, 0},
      {"\x80", Utf8::kInvalidLead, 0},
      {"\xBF", Utf8::kInvalidLead, 0},
      {"\xF8\x88\x80\x80\x80", Utf8::kInvalidLead, 0},
      {"\xFF", Utf8::kInvalidLead, 0},
      {"\xE2\x28\xA1", Utf8::kMissingContinuation, 0},
      {"\xC3\xC3", Utf8::kMissingContinuation, 0},
      {"\xC0\x80", Utf8::kOverlong, 0},
      {"\xC1\xBF", Utf8::kOverlong, 0},
      {"\xE0\x9F\xBF", Utf8::kOverlong, 0},
      {"\xF0\x8F\xBF\xBF", Utf8::kOverlong, 0},
      {"\xED\xA0\x80", Utf8::kInvalidCodePoint, 0},
      {"\xED\xBF\xBF", Utf8::kInvalidCodePoint, 0},
      {"\xF4\x90\x80\x80", Utf8::kInvalidCodePoint, 0},
      {"\xF7\xBF\xBF\xBF", Utf8::kInvalidCodePoint, 0},
  };
  for (const Case& c : cases) {
    ExactBytes bytes(c.bytes);
    const char* cursor = bytes.begin();
    uint32_t codePoint = 0;
    EXPECT_EQ(Utf8::DecodeCodePoint(cursor, bytes.end(), &codePoint), c.status) << c.bytes;
    // The cursor moves only on success, past the whole sequence. After a failure it is still at
    // the start, so a loop that wants to go on must step forward itself.
    if (c.status == Utf8::kDecoded) {
      EXPECT_EQ(codePoint, c.codePoint);
      EXPECT_EQ(cursor, bytes.end());
    } else {
      EXPECT_EQ(cursor, bytes.begin());
    }
  }
}

// Every two-byte sequence, and every three-byte one over a spread of last bytes: the
// decoder, the validator and the converters must agree.
TEST(Utf8Decoder, DecoderValidatorAndConvertersAgree) {
  // The text counts as decoded only if one code point uses up all of it. A failed ASSERT leaves
  // just this lambda, so the loops below go on with the next sequence.
  auto check = [](const std::string& text) {
    ExactBytes bytes(text);
    const char* cursor = bytes.begin();
    uint32_t codePoint = 0;
    bool decoded = Utf8::DecodeCodePoint(cursor, bytes.end(), &codePoint) == Utf8::kDecoded &&
                   cursor == bytes.end();
    bool valid = Text::IsValidUtf8(bytes.begin(), static_cast<uint32_t>(bytes.size));
    std::u32string utf32 = Text::Utf8ToUtf32(text);
    if (decoded) {
      ASSERT_TRUE(valid);
      ASSERT_EQ(utf32, std::u32string(1, static_cast<char32_t>(codePoint)));
    } else if (!valid) {
      ASSERT_TRUE(utf32.empty());
    }
  };
  for (int a = 0x80; a < 0x100; ++a) {
    for (int b = 0; b < 0x100; ++b) {
      // Braces around char values build the string from exactly these bytes, so a zero byte is
      // kept as part of the text.
      check(std::string{static_cast<char>(a), static_cast<char>(b)});
      if (a >= 0xE0 && a < 0xF0) {
        // These values sit at the edges of the continuation range 80 to BF and at the split
        // between 9F and A0, where E0 stops being overlong and ED starts to mean a surrogate.
        for (int c : {0x00, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0}) {
          check(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        }
      }
    }
  }
}

TEST(Utf8Decoder, ValidityOfRangesAndCStrings) {
  // A null pointer is valid as an empty range, but a null C string, checked last, is not.
  EXPECT_TRUE(Text::IsValidUtf8(nullptr, 0));
  EXPECT_TRUE(Text::IsValidUtf8(kMixedScript.data(), static_cast<uint32_t>(kMixedScript.size())));
  // The text before the dash takes 11 bytes, so a length of 12 keeps only the first of the dash's
  // three.
  EXPECT_FALSE(Text::IsValidUtf8(kMixedScript.data(), 12));  // cuts the dash's sequence
  EXPECT_TRUE(Text::IsValidUtf8CString(kMixedScript.c_str()));
  EXPECT_FALSE(Text::IsValidUtf8CString("ok\xC0\x80"));
  EXPECT_FALSE(Text::IsValidUtf8CString(nullptr));
}

TEST(TextTranscoder, BufferRulesForNulTerminatedText) {
  struct Case {
    int32_t capacity;
    size_t count;
    std::u16string stored;
  };
  // Room for 2 units stores a and the NUL and returns 2. With a capacity of zero or less nothing
  // is written, and the return value is the full need of 3, NUL included.
  const Case cases[] = {
      {8, 3, std::u16string(u"ab\0", 3)},
      {2, 2, std::u16string(u"a\0", 2)},
      {0, 3, u""},
      {-1, 3, u""},
  };
  for (const Case& c : cases) {
    char16_t buffer[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
    EXPECT_EQ(Text::Utf8ToUtf16Buffer("ab", Text::kNulTerminated, buffer, c.capacity), c.count);
    EXPECT_EQ(std::u16string(buffer, c.stored.size()), c.stored);
    // The # marks filled in beforehand show that the unit after the expected end was left alone.
    EXPECT_EQ(buffer[c.stored.size()], u'#') << "wrote past the stored units";
  }
  char bytes[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(Text::Utf16ToUtf8Buffer(u"é", Text::kNulTerminated, bytes, 0), 3u);
  // The letter needs two bytes and a NUL. With room for two bytes the NUL takes the second, so the
  // cut falls inside the letter: the limit counts bytes, not characters.
  EXPECT_EQ(Text::Utf16ToUtf8Buffer(u"é", Text::kNulTerminated, bytes, 2), 2u);
  EXPECT_EQ(bytes[0], '\xC3');
  EXPECT_EQ(bytes[1], '\0');
  EXPECT_EQ(bytes[2], '#');
}

TEST(TextTranscoder, ConvertsWithoutValidatingOrOverreading) {
  // Supplementary characters as pairs, in both directions, with the counts to match.
  const std::string grin = "x\xF0\x9F\x98\x80y";
  char16_t wide[8];
  // A null buffer of capacity 0 asks for the size only. With an explicit length no NUL is counted:
  // 6 bytes become x, a pair and y, which makes 4 units.
  ASSERT_EQ(Text::Utf8ToUtf16Buffer(grin.data(), 6, nullptr, 0), 4u);
  ASSERT_EQ(Text::Utf8ToUtf16Buffer(grin.data(), 6, wide, 8), 4u);
  EXPECT_EQ(std::u16string(wide, 4), std::u16string(u"x\xD83D\xDE00y"));
  char back[8];
  ASSERT_EQ(Text::Utf16ToUtf8Buffer(wide, 4, nullptr, 0), 6u);
  ASSERT_EQ(Text::Utf16ToUtf8Buffer(wide, 4, back, 8), 6u);
  EXPECT_EQ(std::string(back, 6), grin);

  // Cut sequences and stray bytes stand for themselves; nothing past the end is read.
  ExactBytes cut(std::string("a\xE2\x82"));
  // The incomplete sequence E2 82 is not dropped or replaced: each byte becomes a unit of the same
  // value, giving 3 units for 3 bytes.
  char16_t units[4] = {};
  ASSERT_EQ(Text::Utf8ToUtf16Buffer(cut.begin(), 3, units, 4), 3u);
  EXPECT_EQ(units[1], 0xE2);
  EXPECT_EQ(units[2], 0x82);
  ExactBytes stray(std::string("\xFF\x80"));
  EXPECT_EQ(Text::Utf8ToUtf16Buffer(stray.begin(), 2, units, 4), 2u);
  EXPECT_EQ(units[0], 0xFF);

  // A high surrogate in the last unit is converted alone, without looking past it.
  std::unique_ptr<char16_t[]> lone(new char16_t[2]{u'a', 0xD83D});
  std::string encoded;
  Text::EncodeUtf8(lone.get(), lone.get() + 2, encoded);
  // A lone D83D is written as the three bytes ED A0 BD, which the checked converters would refuse.
  // With the a before it that makes the 4 bytes counted below.
  EXPECT_EQ(encoded, "a\xED\xA0\xBD");
  EXPECT_EQ(Text::Utf16ToUtf8Buffer(lone.get(), 2, nullptr, 0), 4u);
  encoded.clear();
  // A high surrogate followed by an ordinary letter is not paired with it; both are encoded on
  // their own.
  const char16_t unpaired[] = {0xD83D, u'b'};
  Text::EncodeUtf8(unpaired, unpaired + 2, encoded);
  EXPECT_EQ(encoded, "\xED\xA0\xBD" "b");
}

TEST(TextTranscoder, SizedConversionResizesTheOutput) {
  // The output starts longer than any result here, so the conversion has to shrink it as well as
  // fill it.
  std::u16string out(50, u'z');
  EXPECT_EQ(Text::Utf8ToWideInto(std::string("abc"), out), 3u);
  EXPECT_EQ(out, u"abc");
  // The count is in UTF-16 units: three Cyrillic letters are 6 bytes of input but 3 units.
  EXPECT_EQ(Text::Utf8CStringToWideInto("Обн", out), 3u);
  EXPECT_EQ(out, u"Обн");
  EXPECT_EQ(Text::Utf8CStringToWideInto(nullptr, out), 0u);
  EXPECT_TRUE(out.empty());
  // With kNulTerminated the NUL belongs to the result, so the string's own size becomes 3 for two
  // letters.
  EXPECT_EQ(Text::Utf8ToWideSized("ab", Text::kNulTerminated, out), 3u);
  EXPECT_EQ(out, std::u16string(u"ab\0", 3));
}

}  // namespace
}  // namespace Vell
