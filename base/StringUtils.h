// Small byte-wise text functions on std::string: prefix and suffix tests, ASCII case
// mapping, trimming, splitting, joining and replacing. No encoding is assumed; every
// function works on bytes and is a pure function of its arguments (safe on any thread).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Vell::Text {

// True for an empty prefix; false when `text` is shorter than `prefix`.
bool StartsWith(const std::string& text, const std::string& prefix);
bool EndsWith(const std::string& text, const std::string& suffix);
// The same comparisons with ASCII letters compared without their case.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// ASCII letters mapped as the C locale maps them; other bytes unchanged.
std::string ToLower(const std::string& text);
std::string ToUpper(const std::string& text);
void ToLowerInPlace(std::string& text);

// `out` = `text` without the leading and trailing bytes that occur in `characters`.
void Trim(const std::string& text, std::string& out, const char* characters);

// The pieces between the separators, empty pieces included: "" gives one empty piece and
// "a," gives "a" and "". Splitting stops at a separator that begins with a NUL byte. An
// empty separator gives `text` as the only piece.
std::vector<std::string> Split(const std::string& text, const std::string& separator);

// Items first .. first + count - 1 (clipped to the vector) joined with `separator`.
std::string Join(const std::vector<std::string>& items, const std::string& separator,
                 size_t first, size_t count);

// Every occurrence of `from` replaced by `to`, left to right, never rescanning the text
// written for `to`.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to);
std::u16string ReplaceAllWide(const std::u16string& text, const std::u16string& from,
                              const std::u16string& to);

// `text` as a POSIX shell takes it as one argument: as it is when it is not empty and holds
// only letters, digits and "_@%+=:,./-", else in single quotes, each "'" in it written as
// "'\''".
std::string ShellWord(const std::string& text);

// Text from outside as one line may show it: what could break the line or steer a
// terminal is written as an escape, "\n", "\r", "\t" or "\xHH" for the other control
// characters (below 0x20, and 0x7F) and for each byte that is not part of a valid UTF-8
// sequence, "\u00HH" for the C1 control characters (U+0080 to U+009F); everything else
// is kept as it is.
std::string Printable(std::string_view text);

}  // namespace Vell::Text
