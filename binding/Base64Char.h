// Base64::IsBase64Char: whether a character may appear in a Base64 text (the standard
// alphabet and the '=' padding). The console command parser recognises a blob literal,
// a token in single quotes, by testing its inner characters with it. Pure function.
#pragma once

namespace Vell::Base64 {

constexpr bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace Vell::Base64
