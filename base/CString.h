// CString: the program's one place for C string, UTF-16 string and bounded formatting
// calls on fixed buffers.
//
// Every function that writes takes the size of its destination and never writes past
// it: a copy that does not fit leaves an empty, terminated destination and reports an
// error code (the bounded forms of the C runtime's copy calls); formatting truncates
// and says so. Null texts count as empty where a function reads, and are refused where
// it writes. Case folding touches the ASCII letters 'A' to 'Z' only; no locale is
// consulted. UTF-16 texts are char16_t units.
//
// Thread-safety: every function is re-entrant.
#ifndef VELL_BASE_CSTRING_H_
#define VELL_BASE_CSTRING_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Vell::Platform {

// Result codes of the copy functions, as the C runtime's bounded copies number them.
inline constexpr int kCopyOk = 0;
inline constexpr int kCopyInvalidArgument = 22;
inline constexpr int kCopyTooLong = 34;
inline constexpr int kCopyTruncated = 80;
// The count of StrNCopy that copies as much as fits.
inline constexpr size_t kTruncate = static_cast<size_t>(-1);

size_t StrLenA(const char* text);
size_t StrLen(const char* text);

// At most n bytes, stopping after a NUL both texts share: 0 when equal, else -1 or 1
// by the first differing byte taken as signed char.
int StrNCmpA(const char* a, const char* b, size_t n);
// As StrNCmpA with 'A' to 'Z' folded to lower case on both sides; the result is the
// difference of the first differing folded bytes as signed chars.
int StrNICmpA(const char* a, const char* b, size_t n);
// Whole texts, case-insensitive; negative, 0 or positive.
int StrICmp(const char* a, const char* b);
// As StrICmp over the texts' whole lengths, so that a NUL inside a text takes part like
// any other byte; a text that is a prefix of the other comes first.
int CompareFolded(std::string_view a, std::string_view b);
// At most n bytes, bytes compared as unsigned; negative, 0 or positive.
int StrNCmp(const char* a, const char* b, size_t n);
// The last occurrence of c (the terminator for c == 0), or null.
const char* StrRChr(const char* text, char c);

// Copies source with its NUL into a buffer of size bytes. kCopyTooLong (destination
// emptied) when it does not fit, kCopyInvalidArgument for a null pointer or size 0.
int StrCopy(char* destination, size_t size, const char* source);
// Copies at most count bytes of source (less when it ends first) and a NUL. When that
// does not fit: with count kTruncate, copies size - 1 bytes and returns
// kCopyTruncated; otherwise empties the destination and returns kCopyTooLong.
int StrNCopy(char* destination, size_t size, const char* source, size_t count);

size_t WcsLen(const char16_t* text);
const char16_t* WcsChr(const char16_t* text, char16_t c);
// Copies source with its NUL into a buffer of capacity units; false (destination
// emptied when it has room for the NUL) when it does not fit.
bool WcsCopy(char16_t* destination, size_t capacity, const char16_t* source);

// Bounded formatting: the length written, or -1 when the text was cut or the format
// failed. The buffer is NUL-terminated whenever size > 0.
int SPrintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int VSPrintf(char* buffer, size_t size, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));

// Leading blanks, an optional sign and decimal digits; 0 when there are none. Values
// beyond the 32-bit range give INT32_MAX or INT32_MIN.
int32_t AtoI(const char* text);

void* MemSet(void* buffer, int value, size_t n);
void FillBytes(void* buffer, uint8_t value, size_t n);

// 'A' to 'Z' to lower case; every other byte unchanged.
inline char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace Vell::Platform

#endif  // VELL_BASE_CSTRING_H_
