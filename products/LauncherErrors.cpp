/*
 * Turns numeric error codes into fixed texts and stores such a text in a failure. Both tables
 * return string literals, so a returned pointer stays valid for the whole run and nobody frees it.
 * The two launcher setters funnel into SetErrorCodeText, the one place here that writes the field;
 * a patcher or uninstaller text has to be handed to that function directly.
 */
#include "products/LauncherErrors.h"

#include "base/FailureCodes.h"

namespace Vell {

// The case numbers repeat the LauncherErrorCode values by hand, so a new enumerator needs its own
// case here; until then it yields the Unknown text, as 0 or 9 does.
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

const char* PatchErrorsToString(int32_t code) {
  switch (code) {
    case PatchErrors::Cancelled: return "PatchErrors::Cancelled";
    case PatchErrors::NoDiskSpace: return "PatchErrors::NoDiskSpace";
    case PatchErrors::AccessDenied: return "PatchErrors::AccessDenied";
    case PatchErrors::FileNotFound: return "PatchErrors::FileNotFound";
    case PatchErrors::DownloaderConnection: return "PatchErrors::DownloaderConnection";
    case PatchErrors::DownloaderClientError: return "PatchErrors::DownloaderClientError";
    case PatchErrors::DownloaderServerError: return "PatchErrors::DownloaderServerError";
    case PatchErrors::DownloaderAuthorization: return "PatchErrors::DownloaderAuthorization";
    case PatchErrors::DownloadedCorruptData: return "PatchErrors::DownloadedCorruptData";
    case PatchErrors::CorruptData: return "PatchErrors::CorruptData";
    case PatchErrors::AddressResolution: return "PatchErrors::AddressResolution";
    case PatchErrors::FileLocked: return "PatchErrors::FileLocked";
    case PatchErrors::InvalidArgument: return "PatchErrors::InvalidArgument";
    default: return "PatchErrors::Unspecified";
  }
}

Failure& SetErrorCodeText(const char* text, Failure& failure) {
  return failure.SetStringField(kLauncherErrorCodeField, text);
}

// A number outside the enumeration is stored as the Unknown text, not rejected.
Failure& SetLauncherErrorCode(int32_t code, Failure& failure) {
  return SetErrorCodeText(LauncherErrorCodeToString(code), failure);
}

// The cast selects the int32_t overload; without it this function would call itself without end.
Failure& SetLauncherErrorCode(LauncherErrorCode code, Failure& failure) {
  return SetLauncherErrorCode(static_cast<int32_t>(code), failure);
}

}  // namespace Vell
