/*
 * Translates errno values and getaddrinfo results into Win32 and Winsock codes and back, by
 * searching two constant tables from the top, where the first fitting row wins. An errno that has
 * no row is carried inside a code marked with the application bit, and the reverse lookup takes it
 * out again. The tables never change, so the one state the functions touch is errno: read for a
 * resolver failure that leaves its reason there, and written by FailWithErrno.
 */
#include "base/platform/ErrnoMapping.h"

#include <netdb.h>

#include <cerrno>

#include "base/platform/ErrorText.h"

namespace Vell::Platform {
namespace {

// Which way a row may be read. Several errno values describe one Win32 error (ENOENT
// and ENOTDIR are both "path not found" in some form), and one errno text may describe
// several Win32 errors, so some rows only work one way.
enum class Way { Both, ToWin32, ToErrno };

// Both lookups stop at the first row that may be read their way, so an errno should have one row
// open towards Win32, and a code one row open towards errno; a second would never be reached.
// EINVAL stands in three rows, but only the InvalidParameter one is read from errno, while all
// three codes lead back to EINVAL.
struct ErrnoRow {
  int errnoValue;
  uint32_t win32;
  Way way;
};

// The program's one errno <-> Win32 table. Socket errors keep their Winsock numbers
// because the remoting server and the resolver print them.
constexpr ErrnoRow kErrnoRows[] = {
    {0, Win32Error::Success, Way::Both},
    {ENOENT, Win32Error::FileNotFound, Way::Both},
    {ENOENT, Win32Error::PathNotFound, Way::ToErrno},
    {ENOTDIR, Win32Error::PathNotFound, Way::ToWin32},
    {ENOENT, Win32Error::ModuleNotFound, Way::ToErrno},
    {EMFILE, Win32Error::TooManyOpenFiles, Way::Both},
    {ENFILE, Win32Error::TooManyOpenFiles, Way::ToWin32},
    {EACCES, Win32Error::AccessDenied, Way::Both},
    {EPERM, Win32Error::AccessDenied, Way::ToWin32},
    {EISDIR, Win32Error::AccessDenied, Way::ToWin32},
    {EBADF, Win32Error::InvalidHandle, Way::Both},
    {ENOMEM, Win32Error::NotEnoughMemory, Way::Both},
    {EXDEV, Win32Error::NotSameDevice, Way::Both},
    {EROFS, Win32Error::WriteProtect, Way::Both},
    {ETXTBSY, Win32Error::SharingViolation, Way::Both},
    {EAGAIN, Win32Error::LockViolation, Way::ToErrno},
    {EDEADLK, Win32Error::LockViolation, Way::ToWin32},
    {ENOSYS, Win32Error::NotSupported, Way::Both},
    {EINVAL, Win32Error::InvalidParameter, Way::Both},
    {EPIPE, Win32Error::BrokenPipe, Way::Both},
    {ENOSPC, Win32Error::DiskFull, Way::Both},
    {EINVAL, Win32Error::InvalidName, Way::ToErrno},
    {ECHILD, Win32Error::WaitNoChildren, Way::Both},
    {ESPIPE, Win32Error::SeekOnDevice, Way::Both},
    {ENOTEMPTY, Win32Error::DirectoryNotEmpty, Way::Both},
    {EBUSY, Win32Error::Busy, Way::Both},
    {EEXIST, Win32Error::AlreadyExists, Way::Both},
    {ENOEXEC, Win32Error::BadExeFormat, Way::Both},
    {ENAMETOOLONG, Win32Error::FilenameExceedsRange, Way::Both},
    {EFBIG, Win32Error::FileTooLarge, Way::Both},
    {ECANCELED, Win32Error::OperationAborted, Way::Both},
    {EFAULT, Win32Error::NoAccess, Way::Both},
    {EILSEQ, Win32Error::NoUnicodeTranslation, Way::Both},
    {EIO, Win32Error::IoDevice, Way::Both},
    {EDQUOT, Win32Error::DiskQuotaExceeded, Way::Both},
    {EUCLEAN, Win32Error::FileCorrupt, Way::Both},
    {ELOOP, Win32Error::CannotResolveFilename, Way::Both},
    {EINTR, Win32Error::SocketInterrupted, Way::Both},
    {EINVAL, Win32Error::SocketInvalidArgument, Way::ToErrno},
    {EAGAIN, Win32Error::SocketWouldBlock, Way::Both},
    {EINPROGRESS, Win32Error::SocketInProgress, Way::Both},
    {EALREADY, 10037, Way::Both},         // WSAEALREADY
    {ENOTSOCK, 10038, Way::Both},         // WSAENOTSOCK
    {EDESTADDRREQ, 10039, Way::Both},     // WSAEDESTADDRREQ
    {EMSGSIZE, 10040, Way::Both},         // WSAEMSGSIZE
    {EPROTOTYPE, 10041, Way::Both},       // WSAEPROTOTYPE
    {ENOPROTOOPT, 10042, Way::Both},      // WSAENOPROTOOPT
    {EPROTONOSUPPORT, 10043, Way::Both},  // WSAEPROTONOSUPPORT
    {ESOCKTNOSUPPORT, 10044, Way::Both},  // WSAESOCKTNOSUPPORT
    {EOPNOTSUPP, 10045, Way::Both},       // WSAEOPNOTSUPP
    {EPFNOSUPPORT, 10046, Way::Both},     // WSAEPFNOSUPPORT
    {EAFNOSUPPORT, 10047, Way::Both},     // WSAEAFNOSUPPORT
    {EADDRINUSE, 10048, Way::Both},       // WSAEADDRINUSE
    {EADDRNOTAVAIL, 10049, Way::Both},    // WSAEADDRNOTAVAIL
    {ENETDOWN, 10050, Way::Both},         // WSAENETDOWN
    {ENETUNREACH, 10051, Way::Both},      // WSAENETUNREACH
    {ENETRESET, 10052, Way::Both},        // WSAENETRESET
    {ECONNABORTED, 10053, Way::Both},     // WSAECONNABORTED
    {ECONNRESET, 10054, Way::Both},       // WSAECONNRESET
    {ENOBUFS, 10055, Way::Both},          // WSAENOBUFS
    {EISCONN, 10056, Way::Both},          // WSAEISCONN
    {ENOTCONN, 10057, Way::Both},         // WSAENOTCONN
    {ESHUTDOWN, 10058, Way::Both},        // WSAESHUTDOWN
    {ETOOMANYREFS, 10059, Way::Both},     // WSAETOOMANYREFS
    {ETIMEDOUT, Win32Error::SocketTimedOut, Way::Both},
    {ECONNREFUSED, Win32Error::SocketConnectionRefused, Way::Both},
    {EHOSTDOWN, 10064, Way::Both},        // WSAEHOSTDOWN
    {EHOSTUNREACH, 10065, Way::Both},     // WSAEHOSTUNREACH
};

// There is no direction here, so row order decides the reverse lookup: NoData stands in two rows
// and leads back to EAI_NODATA, the first, even when it came from EAI_ADDRFAMILY.
struct AddressInfoRow {
  int result;
  uint32_t win32;
};

// getaddrinfo results keep the Winsock numbers the resolver logs.
constexpr AddressInfoRow kAddressInfoRows[] = {
    {EAI_NONAME, Win32Error::HostNotFound},
    {EAI_AGAIN, Win32Error::TryAgain},
    {EAI_FAIL, Win32Error::NoRecovery},
    {EAI_NODATA, Win32Error::NoData},
    {EAI_ADDRFAMILY, Win32Error::NoData},
    {EAI_FAMILY, 10047},   // WSAEAFNOSUPPORT
    {EAI_SOCKTYPE, 10044}, // WSAESOCKTNOSUPPORT
    {EAI_SERVICE, 10109},  // WSATYPE_NOT_FOUND
    {EAI_MEMORY, Win32Error::NotEnoughMemory},
    {EAI_BADFLAGS, Win32Error::SocketInvalidArgument},
};

// Bits below the application bit that an errno value may occupy.
constexpr uint32_t kErrnoMask = Win32Error::ApplicationBit - 1;

}  // namespace

uint32_t Win32ErrorFromErrno(int errnoValue) {
  for (const ErrnoRow& row : kErrnoRows) {
    if (row.errnoValue == errnoValue && row.way != Way::ToErrno) return row.win32;
  }
  // No row fits: the number itself is kept in the low bits, so 42 becomes ApplicationBit | 42 and
  // can be recovered. The mask keeps a negative or very large value from spilling into the
  // application bit or those above it.
  return Win32Error::ApplicationBit | (static_cast<uint32_t>(errnoValue) & kErrnoMask);
}

int ErrnoForWin32Error(uint32_t code) {
  for (const ErrnoRow& row : kErrnoRows) {
    if (row.win32 == code && row.way != Way::ToWin32) return row.errnoValue;
  }
  // The comparison covers the application bit and all bits above it, so a code that also has a
  // higher bit set is not taken for a carried errno and ends as -1.
  if ((code & ~kErrnoMask) == Win32Error::ApplicationBit) {
    return static_cast<int>(code & kErrnoMask);
  }
  return -1;
}

// Goes to errno and back and compares. LockViolation fails: it leads to EAGAIN, which comes back
// as SocketWouldBlock. So does ApplicationBit | ENOENT, since ENOENT has a row of its own and
// comes back as FileNotFound.
bool Win32ErrorRoundTrips(uint32_t code) {
  int errnoValue = ErrnoForWin32Error(code);
  return errnoValue >= 0 && Win32ErrorFromErrno(errnoValue) == code;
}

uint32_t Win32ErrorFromAddressInfoError(int result) {
  if (result == 0) return Win32Error::Success;
  // EAI_SYSTEM means the reason is in errno, so this must be called before anything else after
  // getaddrinfo can overwrite it.
  if (result == EAI_SYSTEM) return Win32ErrorFromErrno(errno);
  for (const AddressInfoRow& row : kAddressInfoRows) {
    if (row.result == result) return row.win32;
  }
  // A result without a row is reported as a lasting failure, never as success.
  return Win32Error::NoRecovery;
}

int AddressInfoErrorForWin32Error(uint32_t code) {
  for (const AddressInfoRow& row : kAddressInfoRows) {
    if (row.win32 == code) return row.result;
  }
  // 0 is also getaddrinfo's success, so a caller cannot tell a code without a row from Success by
  // this value. Codes that came through EAI_SYSTEM may end here too, or at another result: ENOMEM
  // comes back as EAI_MEMORY.
  return 0;
}

// Returning false lets a caller set the reason and fail in one return statement, as
// SetEnvironmentVariable does.
bool FailWithErrno(int errnoValue) {
  errno = errnoValue;
  return false;
}

}  // namespace Vell::Platform
