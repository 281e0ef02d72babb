// The one mapping between the platform's error numbers (errno values and getaddrinfo
// results) and the Win32 error numbers the program reports.
//
// For the platform layer's own files: code outside base/platform/ sees only Win32
// numbers (base/platform/ErrorText.h). The functions are pure and thread-safe.
#pragma once

#include <cstdint>

namespace Vell::Platform {

// The Win32 number for an errno value; `Win32Error::FromErrno(value)` when there is no
// counterpart. 0 stays 0.
uint32_t Win32ErrorFromErrno(int errnoValue);

// The errno value whose system text describes the Win32 error `code`, or -1 when there
// is none. Several Win32 numbers may share one errno text (2 and 3 both read "No such
// file or directory").
int ErrnoForWin32Error(uint32_t code);

// True when `ErrnoForWin32Error(code)` maps back to `code`, so that storing that errno
// value is enough to remember the error.
bool Win32ErrorRoundTrips(uint32_t code);

// The Winsock number for a non-zero getaddrinfo result (EAI_SYSTEM reads errno).
uint32_t Win32ErrorFromAddressInfoError(int result);

// The getaddrinfo result whose text describes the Win32 error `code`, or 0 when none.
int AddressInfoErrorForWin32Error(uint32_t code);

// Sets errno to `errnoValue` and returns false: lets a failing platform function leave
// its reason for `GetLastError` in one line.
bool FailWithErrno(int errnoValue);

}  // namespace Vell::Platform
