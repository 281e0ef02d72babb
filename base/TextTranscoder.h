// TextTranscoder: the unchecked UTF-8 <-> UTF-16 transcoder of the C-style paths (file
// functions, process start, library loading), which converts into fixed buffers in one
// pass and never fails.
//
// It does not validate: a byte that cannot start a sequence, or a sequence cut short
// by the end of the input, decodes as the code point of that one byte; continuation
// bytes are taken by their low six bits without checking them; a surrogate that is not
// part of a pair is converted as a code point of its own. Nothing at or beyond the end
// of the input is ever read.
//
// Buffers: a capacity of 1 or more converts into the buffer. Writes past the capacity
// go to the last slot, so the first capacity - 1 units are the converted text, the
// last slot holds the last unit converted, and the count stops at the capacity. A
// capacity below 1 only counts the units needed. A length of kNulTerminated means the
// text up to and including its NUL (so the NUL is converted too).
//
// Thread-safety: pure functions.
#ifndef VELL_BASE_TEXTTRANSCODER_H_
#define VELL_BASE_TEXTTRANSCODER_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vell::Text {

inline constexpr uint32_t kNulTerminated = 0xFFFFFFFFu;

// One code point from the sequence at cursor (never beyond end); moves the cursor on
// by at least one byte. The cursor must be before end.
uint32_t DecodeUtf8(const char*& cursor, const char* end);

// Appends the UTF-16 range as UTF-8 to output.
void EncodeUtf8(const char16_t* begin, const char16_t* end, std::string& output);

size_t Utf8ToUtf16Buffer(const char* source, uint32_t length, char16_t* buffer,
                         int32_t capacity);
size_t Utf16ToUtf8Buffer(const char16_t* source, uint32_t length, char* buffer,
                         int32_t capacity);

// Counts the units, sizes out to that count, converts into it and returns the count;
// 0 (out empty) for a text of more than 2^31 units.
size_t Utf8ToWideSized(const char* source, uint32_t length, std::u16string& out);
// Utf8ToWideSized over the string's bytes or the C text (without its NUL); 0 and out
// empty for texts of 4 GiB or more.
size_t Utf8ToWideInto(const std::string& source, std::u16string& out);
size_t Utf8CStringToWideInto(const char* source, std::u16string& out);

}  // namespace Vell::Text

#endif  // VELL_BASE_TEXTTRANSCODER_H_
