#include "base/platform/ErrorText.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "base/platform/ErrnoMapping.h"

namespace Vell {
namespace {

constexpr char kNoErrorText[] = "Failed to get error text";

// A Win32 number without an errno counterpart is kept beside errno; errno then holds a
// value no system call produces, so the next real failure still replaces it.
constexpr int kWin32OnlyErrno = -0x56454C4C;
thread_local uint32_t t_win32OnlyCode = 0;

void CopyCut(const char* text, char* buffer, uint32_t size) {
  size_t length = std::strlen(text);
  if (length >= size) length = size - 1;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}

// strerror_r comes in a GNU form (returns the text) and a POSIX form (fills the buffer);
// the overloads accept whichever the C library declares.
[[maybe_unused]] const char* ErrorTextResult(const char* text, const char*) { return text; }
[[maybe_unused]] const char* ErrorTextResult(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}

}  // namespace

uint32_t GetLastError() {
  int value = errno;
  if (value == kWin32OnlyErrno) return t_win32OnlyCode;
  return Platform::Win32ErrorFromErrno(value);
}

void SetLastError(uint32_t code) {
  if (Platform::Win32ErrorRoundTrips(code)) {
    errno = Platform::ErrnoForWin32Error(code);
    return;
  }
  t_win32OnlyCode = code;
  errno = kWin32OnlyErrno;
}

char* GetErrorText(uint32_t code, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  int savedErrno = errno;
  const char* text = nullptr;
  char scratch[256];
  int errnoValue = Platform::ErrnoForWin32Error(code);
  // strerror_r invents "Unknown error N" for numbers it does not know; those have no
  // system text.
  if (errnoValue == 0 || (errnoValue > 0 && strerrorname_np(errnoValue) != nullptr)) {
    text = ErrorTextResult(strerror_r(errnoValue, scratch, sizeof scratch), scratch);
  } else if (int result = Platform::AddressInfoErrorForWin32Error(code); result != 0) {
    text = gai_strerror(result);
  }
  CopyCut(text != nullptr ? text : kNoErrorText, buffer, size);
  errno = savedErrno;
  return buffer;
}

char* GetLastErrorText(char* buffer, uint32_t size) {
  uint32_t code = GetLastError();
  return GetErrorText(code, buffer, size);
}

}  // namespace Vell
