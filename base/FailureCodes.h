// FailureCodes: the failure codes that every layer shares, and their names.
//
// The codes are the patcher's (its downloader, file layer and resolver raise them), but
// the layers below it raise some of them too: the HTTP client and the host-name
// resolution end cancelled work with the cancelled failure and report what they cannot
// resolve or were handed wrongly under the same numbers, so the codes live here, beside
// Failure. Callers decide by the code, never by the text (a cancelled run is code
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

}  // namespace PatchErrors

// The failure of work that was cancelled: code Cancelled, the static text "Cancelled".
Failure MakeCancelledFailure();

}  // namespace Vell
