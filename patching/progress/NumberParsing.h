// Parsing of unsigned numbers out of text that comes from outside: header values, ports,
// offsets, identities written in hexadecimal.
//
// The whole text must be the number: empty text, a value above the maximum and text
// left after the digits are failures (code 0) with the fixed messages "Empty string",
// "Out of range" and "Not a number". Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/MaybeType.h"

namespace Vell {

// Reads `text` as an unsigned number in `base` (2 to 36, or 0 to follow a "0x" or "0"
// prefix) no greater than `maximum`. Leading white space and a "+" sign are accepted; a
// minus sign is not a number here, since wrapping it around to a huge value would turn
// a hostile "-1" into a plausible length. A null text counts as empty.
MaybeType<Failure, uint64_t> StringToUInt64(const char* text, int base, uint64_t maximum);
MaybeType<Failure, uint64_t> StringToUInt64(const char* text, int base);
inline MaybeType<Failure, uint64_t> StringToUInt64(const std::string& text, int base,
                                                   uint64_t maximum) {
  return StringToUInt64(text.c_str(), base, maximum);
}
inline MaybeType<Failure, uint64_t> StringToUInt64(const std::string& text, int base) {
  return StringToUInt64(text.c_str(), base);
}

}  // namespace Vell
