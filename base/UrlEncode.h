// Percent-encoding and -decoding of texts for URLs (query values, path segments).
//
// The unreserved characters A-Z, a-z, 0-9, '-', '_', '.' and '~' stay as they are;
// every other byte becomes '%' and two upper-case hexadecimal digits. '/' stays as it
// is unless the caller asks for it to be encoded too, as for a value that must not
// split a path. Works on bytes: a UTF-8 character becomes one escape per byte.
//
// Decoding turns "+" into a blank and "%" with the two characters after it into the byte
// they spell in hexadecimal (either case); a "%" with fewer than two characters after it
// is dropped, and one followed by characters that are not hexadecimal digits is kept as
// it stands. The result is never longer than the input.
//
// Pure functions: safe on any thread.
#pragma once

#include <string>

namespace Vell {

std::string UrlEncode(const std::string& text, bool encodeSlash);
std::string UrlDecode(const std::string& text);

}  // namespace Vell
