/*
 * Names a patcher code through a table indexed by the code, and builds the failure that marks
 * cancelled work.
 */
#include "base/FailureCodes.h"

namespace Vell {

namespace PatchErrors {

const char* ToString(int32_t code) {
  // The position is the code, so the order must follow the enum: index 11 gives
  // "AddressResolution". A new code needs its name here.
  static constexpr const char* kNames[] = {
      "Unspecified",           "Cancelled",
      "NoDiskSpace",           "AccessDenied",
      "FileNotFound",          "DownloaderConnection",
      "DownloaderClientError", "DownloaderServerError",
      "DownloaderAuthorization", "DownloadedCorruptData",
      "CorruptData",           "AddressResolution",
      "FileLocked",            "InvalidArgument",
  };
  constexpr int32_t kCount = static_cast<int32_t>(sizeof kNames / sizeof kNames[0]);
  return code >= 0 && code < kCount ? kNames[code] : "Unknown";
}

}  // namespace PatchErrors

Failure MakeCancelledFailure() { return Failure(PatchErrors::Cancelled, "Cancelled"); }

}  // namespace Vell
