// IntegerDigits: the digits of an unsigned integer in decimal, hexadecimal or octal,
// written into a caller's buffer without a trip through printf. Log lines, message
// fields, type keys and the printf engine itself print numbers this way on their hot
// paths.
//
// The digits are written backwards, ending just before `end`, so the caller needs no
// length up front: room for the value's digits (22 at most, octal of 64 bits), or for
// `minDigits` if more, must lie before `end`.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>

namespace Vell::Text {

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Writes `value` in base kBase (8, 10 or 16) so that its last digit is at end[-1], with
// zeros in front up to `minDigits` digits; returns the first digit written. A zero
// `value` with `minDigits` 0 writes nothing. `digitSet` gives the letters of hexadecimal.
template <unsigned kBase>
char* PutDigitsBefore(char* end, uint64_t value, unsigned minDigits = 1,
                      const char* digitSet = kUpperHexDigits) {
  static_assert(kBase == 8 || kBase == 10 || kBase == 16, "digits of base 8, 10 or 16");
  char* p = end;
  while (value != 0) {
    *--p = digitSet[value % kBase];
    value /= kBase;
  }
  while (static_cast<unsigned>(end - p) < minDigits) *--p = '0';
  return p;
}

}  // namespace Vell::Text
