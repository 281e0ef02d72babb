/*
 * Turns numeric error codes into fixed texts and stores them on a Failure. Both
 * SetLauncherErrorCode overloads end in SetErrorCodeText, which sets the one field
 * kLauncherErrorCodeField; the patch texts are only looked up here, and a caller can pass one to
 * SetErrorCodeText itself.
 */
#include "base/LauncherErrors.h"

namespace Vell {

const char* LauncherErrorCodeToString(int32_t code) {
  switch (code) {
    case 1: return "LauncherErrorCode::SystemSettingsMissing";
    case 2: return "LauncherErrorCode::ClientConfigRequestTimeout";
    case 3: return "LauncherErrorCode::ClientConfigNoInternet";
    case 4: return "LauncherErrorCode::ClientConfigRequestFailed";
    case 5: return "LauncherErrorCode::ClientConfigMissing";
    case 6: return "LauncherErrorCode::ClientConfigInvalid";
    case 7: return "LauncherErrorCode::RepairPermissionsFailed";
    case 8: return "LauncherErrorCode::DeclinedUAC";
    default: return "LauncherErrorCode::Unknown";
  }
}

// Numbered apart from the launcher codes: 3 is AccessDenied here but ClientConfigNoInternet above,
// so a code must go to its own table. Zero, negative and unlisted codes give Unspecified.
const char* PatchErrorsToString(int32_t code) {
  switch (code) {
    case 1: return "PatchErrors::Cancelled";
    case 2: return "PatchErrors::NoDiskSpace";
    case 3: return "PatchErrors::AccessDenied";
    case 4: return "PatchErrors::FileNotFound";
    case 5: return "PatchErrors::DownloaderConnection";
    case 6: return "PatchErrors::DownloaderClientError";
    case 7: return "PatchErrors::DownloaderServerError";
    case 8: return "PatchErrors::DownloaderAuthorization";
    case 9: return "PatchErrors::DownloadedCorruptData";
    case 10: return "PatchErrors::CorruptData";
    case 11: return "PatchErrors::AddressResolution";
    case 12: return "PatchErrors::FileLocked";
    case 13: return "PatchErrors::InvalidArgument";
    default: return "PatchErrors::Unspecified";
  }
}

Failure& SetErrorCodeText(const char* text, Failure& failure) {
  return failure.SetStringField(kLauncherErrorCodeField, text);
}

Failure& SetLauncherErrorCode(int32_t code, Failure& failure) {
  return SetErrorCodeText(LauncherErrorCodeToString(code), failure);
}

// The cast selects the int32_t overload; passing `code` uncast would call this same function
// without end.
Failure& SetLauncherErrorCode(LauncherErrorCode code, Failure& failure) {
  return SetLauncherErrorCode(static_cast<int32_t>(code), failure);
}

}  // namespace Vell
