// Percent-encoding of texts for URLs (query values, path segments).
//
// The unreserved characters A-Z, a-z, 0-9, '-', '_', '.' and '~' stay as they are;
// every other byte becomes '%' and two upper-case hexadecimal digits. '/' stays as it
// is unless the caller asks for it to be encoded too, as for a value that must not
// split a path. Works on bytes: a UTF-8 character becomes one escape per byte.
//
// A pure function: safe on any thread.
#pragma once

#include <string>

namespace Vell {

std::string UrlEncode(const std::string& text, bool encodeSlash);

}  // namespace Vell
