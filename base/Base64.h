// Base64 (RFC 4648) in its standard form with '=' padding and in its URL- and file-name-
// safe form without padding. Used for Basic authorisation headers, WebSocket handshakes,
// byte values in text formats and the machine id.
//
// Decoding is lenient by design: it stops at the first '=' or at the first byte outside
// the standard alphabet and returns the bytes decoded up to there; it never fails.
// All functions are pure and safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Vell::Text {

// Standard alphabet, '=' padding, 4 * ceil(size / 3) characters.
std::string Base64Encode(const void* data, uint32_t size);

// Base64Encode with the padding removed, '+' written as '-' and '/' as '_'.
std::string Base64UrlEncode(const void* data, uint32_t size);

// The bytes of the standard-alphabet text, up to its first '=' or foreign character; a
// final group of two or three characters gives one or two bytes, a single left-over
// character nothing. '-' and '_' are foreign here.
std::string Base64Decode(const std::string& text);

}  // namespace Vell::Text
