// Error-code texts of the failures that reach the user. A failure shown on the error
// screen carries, in its field "launcherErrorCode", the enumeration's name, two colons and
// the value's name ("LauncherErrorCode::DeclinedUAC"); the error screen picks its texts
// and buttons by that text. Three enumerations supply them: the launcher's own conditions,
// the patcher's failure codes and the uninstaller's.
#pragma once

#include <cstdint>

#include "base/Failure.h"

namespace Vell {

// The field that names a failure's error code.
inline constexpr char kLauncherErrorCodeField[] = "launcherErrorCode";

enum class LauncherErrorCode : int32_t {
  SystemSettingsMissing = 1,
  ClientConfigRequestTimeout = 2,
  ClientConfigNoInternet = 3,
  ClientConfigRequestFailed = 4,
  ClientConfigMissing = 5,
  ClientConfigInvalid = 6,
  RepairPermissionsFailed = 7,
  DeclinedUAC = 8,
};

// "LauncherErrorCode::<name>"; "LauncherErrorCode::Unknown" for any other value.
const char* LauncherErrorCodeToString(int32_t code);
inline const char* LauncherErrorCodeToString(LauncherErrorCode code) {
  return LauncherErrorCodeToString(static_cast<int32_t>(code));
}

// "PatchErrors::<name>" of a failure code (base/FailureCodes.h); "PatchErrors::Unspecified"
// for 0 and any code the table does not define.
const char* PatchErrorsToString(int32_t code);

// The text of a failure that a server's certificate caused (it does not verify against the
// certificate authorities this program trusts): neither a missing connection nor a server
// that is down. The error screen has no row of its own for it, and shows it as it shows
// any failure without one: the update could not be made.
inline constexpr char kServerNotTrusted[] = "LauncherErrorCode::ServerNotTrusted";

// The uninstaller's error-code texts.
inline constexpr char kUninstallCouldNotUninstall[] = "UninstallErrors::CouldNotUninstall";
inline constexpr char kUninstallProductIsRunning[] = "UninstallErrors::ProductIsRunning";
inline constexpr char kUninstallCouldNotFindProduct[] = "UninstallErrors::CouldNotFindProduct";

// Sets (or replaces) the failure's "launcherErrorCode" field to the code's text and
// returns the same failure, for chaining.
Failure& SetLauncherErrorCode(LauncherErrorCode code, Failure& failure);
Failure& SetLauncherErrorCode(int32_t code, Failure& failure);

// Sets (or replaces) the field to the given error-code text.
Failure& SetErrorCodeText(const char* text, Failure& failure);

}  // namespace Vell
