/*
 * Compares, maps, trims, splits, joins, replaces and escapes strings held in memory. The functions
 * share no mutable state and need no call order; results come back by value, except that Trim and
 * ToLowerInPlace write to a string the caller supplies. Both replace functions run through one
 * template, and the case-blind equality test is built on the prefix test. Printable alone
 * interprets text as UTF-8, taking its code points from the decoder.
 */
#include "base/StringUtils.h"

#include <algorithm>
#include <cstdint>

#include "base/Utf8Decoder.h"

namespace Vell::Text {
namespace {

// Compares against fixed ranges instead of calling the C library, so the locale has no influence
// and bytes from 0x80 up pass through whether char is signed or not.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

template <typename String>
String ReplaceAllIn(const String& text, const String& from, const String& to) {
  // An empty `from` must leave here: find would match it at every position without advancing, and
  // the loop below would never end.
  if (text.empty() || from.empty() || from == to) return text;
  size_t match = text.find(from);
  if (match == String::npos) return text;
  String out;
  out.reserve(text.size());
  size_t position = 0;
  do {
    out.append(text, position, match - position);
    out.append(to);
    // Continues behind the match, so matches never overlap: replacing "aa" by "b" in "aaa" gives
    // "ba".
    position = match + from.size();
    match = text.find(from, position);
  } while (match != String::npos);
  out.append(text, position, String::npos);
  return out;
}

}  // namespace

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size test must come first, as the subtraction would wrap for a longer suffix and compare
  // would throw on that position.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

namespace {

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (FoldCase(text[i]) != FoldCase(prefix[i])) return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // With equal sizes the prefix covers the whole text, so the prefix test decides equality.
  return a.size() == b.size() && StartsWithIgnoringCase(a, b);
}

std::string ToLower(const std::string& text) {
  std::string out = text;
  ToLowerInPlace(out);
  return out;
}

std::string ToUpper(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = UpperAscii(c);
  return out;
}

void ToLowerInPlace(std::string& text) {
  for (char& c : text) c = LowerAscii(c);
}

void Trim(const std::string& text, std::string& out, const char* characters) {
  const size_t first = text.find_first_not_of(characters);
  // Also taken for an empty text. Past this point a kept byte exists, so `last` is valid and not
  // below `first`: "  ab " trimmed of spaces has 2 and 3, length 2.
  if (first == std::string::npos) {
    out.clear();
    return;
  }
  const size_t last = text.find_last_not_of(characters);
  out.assign(text, first, last - first + 1);
}

std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  if (separator.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  size_t position = 0;
  for (;;) {
    const size_t match = text.find(separator, position);
    if (match == std::string::npos) {
      pieces.emplace_back(text, position);
      break;
    }
    pieces.emplace_back(text, position, match - position);
    if (text[match] == '\0') break;
    position = match + separator.size();
  }
  return pieces;
}

std::string Join(const std::vector<std::string>& items, const std::string& separator,
                 size_t first, size_t count) {
  std::string out;
  if (first >= items.size() || count == 0) return out;
  // Clips by the items remaining instead of computing first + count, which could overflow for a
  // huge count. With 5 items, first 3 and count 10, `last` is 5.
  const size_t last = first + std::min(count, items.size() - first);
  size_t length = separator.size() * (last - first - 1);
  for (size_t i = first; i < last; ++i) length += items[i].size();
  out.reserve(length);
  for (size_t i = first; i < last; ++i) {
    if (i != first) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  return ReplaceAllIn(text, from, to);
}

std::u16string ReplaceAllWide(const std::u16string& text, const std::u16string& from,
                              const std::u16string& to) {
  return ReplaceAllIn(text, from, to);
}

std::string ShellWord(const std::string& text) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  };
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return text;
  std::string word = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and reopens: it's becomes 'it'\''s'.
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::string Printable(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  const char* cursor = text.data();
  const char* const end = cursor + text.size();
  while (cursor < end) {
    const char* start = cursor;
    uint32_t point = 0;
    if (Utf8::DecodeCodePoint(cursor, end, &point) != Utf8::kDecoded) {
      const auto byte = static_cast<unsigned char>(*start);
      shown += "\\x";
      shown += kDigits[byte >> 4];
      shown += kDigits[byte & 0xF];
      // Steps one byte from the start wherever the decoder left the cursor, so the loop advances
      // and the following byte gets its own decoding attempt.
      cursor = start + 1;
      continue;
    }
    if (point == '\n') {
      shown += "\\n";
    } else if (point == '\r') {
      shown += "\\r";
    } else if (point == '\t') {
      shown += "\\t";
    } else if (point < 0x20 || point == 0x7F) {
      shown += "\\x";
      shown += kDigits[point >> 4];
      shown += kDigits[point & 0xF];
    } else if (point >= 0x80 && point <= 0x9F) {
      shown += "\\u00";
      shown += kDigits[point >> 4];
      shown += kDigits[point & 0xF];
    } else {
      shown.append(start, cursor);
    }
  }
  return shown;
}

}  // namespace Vell::Text
