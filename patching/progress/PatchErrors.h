// PatchErrors: the failure codes of the patcher and their names.
//
// Every failure that a patch run returns carries one of these codes (0 when none
// applies); callers decide by the code, never by the text (a cancelled run is code
// Cancelled whatever its message says). The names are what telemetry and the installer
// report. Everything here is a constant or a pure function, safe on any thread.
#pragma once

#include <cstdint>

#include "base/Failure.h"

namespace Vell {

namespace PatchErrors {

enum Code : int32_t {
  Unspecified = 0,
  Cancelled = 1,
  NoDiskSpace = 2,
  AccessDenied = 3,
  FileNotFound = 4,
  DownloaderConnection = 5,
  DownloaderClientError = 6,
  DownloaderServerError = 7,
  DownloaderAuthorization = 8,
  DownloadedCorruptData = 9,
  CorruptData = 10,
  AddressResolution = 11,
  FileLocked = 12,
  InvalidArgument = 13,
};

// The code's name ("Cancelled", "AddressResolution" ...); "Unknown" for any other value.
const char* ToString(int32_t code);

// True when the failure's code is NoDiskSpace: the install flows tell the user to free
// space rather than to retry.
inline bool IsNoDiskSpace(const Failure& failure) { return failure.GetCode() == NoDiskSpace; }

}  // namespace PatchErrors

// The failure of work that was cancelled: code Cancelled, the static text "Cancelled".
Failure MakeCancelledFailure();

}  // namespace Vell
