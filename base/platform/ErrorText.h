// The thread's last error as a Win32 error number, and the system text for such a
// number.
//
// Failure codes, log fields and messages of this program carry Win32 error numbers, so
// the platform layer reports every OS error in that numbering: `GetLastError` reads the
// calling thread's errno and maps it through one table (base/platform/ErrnoMapping.h);
// `GetErrorText` maps a number back for the system's text. An errno with no Win32
// counterpart is reported as `Win32Error::FromErrno`, a number in the range Win32 keeps
// for applications, and its text stays reachable.
//
// All functions may be called from any thread; the last error is per thread, like errno
// itself. `GetErrorText` writes only into the caller's buffer and leaves errno as it was.
#pragma once

#include <cstdint>

namespace Vell {

// Win32 error numbers that reach the program's outputs.
namespace Win32Error {
constexpr uint32_t Success = 0;
constexpr uint32_t FileNotFound = 2;
constexpr uint32_t PathNotFound = 3;
constexpr uint32_t TooManyOpenFiles = 4;
constexpr uint32_t AccessDenied = 5;
constexpr uint32_t InvalidHandle = 6;
constexpr uint32_t NotEnoughMemory = 8;
constexpr uint32_t NotSameDevice = 17;
constexpr uint32_t WriteProtect = 19;
constexpr uint32_t SharingViolation = 32;
constexpr uint32_t LockViolation = 33;
constexpr uint32_t NotSupported = 50;
constexpr uint32_t InvalidParameter = 87;
constexpr uint32_t BrokenPipe = 109;
constexpr uint32_t DiskFull = 112;
constexpr uint32_t InvalidName = 123;
constexpr uint32_t ModuleNotFound = 126;
constexpr uint32_t ProcedureNotFound = 127;
constexpr uint32_t WaitNoChildren = 128;
constexpr uint32_t SeekOnDevice = 132;
constexpr uint32_t DirectoryNotEmpty = 145;
constexpr uint32_t Busy = 170;
constexpr uint32_t AlreadyExists = 183;
constexpr uint32_t BadExeFormat = 193;
constexpr uint32_t FilenameExceedsRange = 206;
constexpr uint32_t FileTooLarge = 223;
constexpr uint32_t OperationAborted = 995;
constexpr uint32_t NoAccess = 998;
constexpr uint32_t NoUnicodeTranslation = 1113;
constexpr uint32_t IoDevice = 1117;
constexpr uint32_t DiskQuotaExceeded = 1295;
constexpr uint32_t FileCorrupt = 1392;
constexpr uint32_t CannotResolveFilename = 1921;

// Socket errors keep the Winsock numbers.
constexpr uint32_t SocketInterrupted = 10004;     // WSAEINTR
constexpr uint32_t SocketWouldBlock = 10035;      // WSAEWOULDBLOCK
constexpr uint32_t SocketInProgress = 10036;      // WSAEINPROGRESS
constexpr uint32_t SocketInvalidArgument = 10022; // WSAEINVAL
constexpr uint32_t SocketTimedOut = 10060;        // WSAETIMEDOUT
constexpr uint32_t SocketConnectionRefused = 10061;
constexpr uint32_t HostNotFound = 11001;          // WSAHOST_NOT_FOUND
constexpr uint32_t TryAgain = 11002;              // WSATRY_AGAIN
constexpr uint32_t NoRecovery = 11003;            // WSANO_RECOVERY
constexpr uint32_t NoData = 11004;                // WSANO_DATA

// Win32 sets bit 29 aside for application-defined codes; an errno value that has no
// Win32 counterpart travels as that bit plus the errno value.
constexpr uint32_t ApplicationBit = 0x20000000u;
constexpr uint32_t FromErrno(int errnoValue) {
  return ApplicationBit | static_cast<uint32_t>(errnoValue);
}
}  // namespace Win32Error

// The calling thread's last error as a Win32 error number.
uint32_t GetLastError();

// Makes `code` the calling thread's last error; `GetLastError` returns it until the
// next failing system call replaces it.
void SetLastError(uint32_t code);

// Writes the system's text for the Win32 error `code` into `buffer` (`size` bytes,
// always NUL-terminated, cut when it does not fit), or "Failed to get error text" when
// the system has none. Returns `buffer`. Nothing is written when `buffer` is null or
// `size` is 0. Callers pass 256 bytes.
char* GetErrorText(uint32_t code, char* buffer, uint32_t size);

// `GetErrorText(GetLastError(), buffer, size)`.
char* GetLastErrorText(char* buffer, uint32_t size);

}  // namespace Vell
