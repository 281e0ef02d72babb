// The installs registry: the machine-wide JSON file "VellClientInstalls.json" that
// records which client executable serves each installed product ("associated_client":
// product folder in '/' form with a trailing '/' -> client executable) and where the
// client of each patchline lives ("patchlines": patchline id -> client executable, whose
// folder is the client folder).
//
// This system never adds members. The installer reads it to find an existing client
// folder, which, named in a file every member of the shared group may write, it reuses
// only as the install a record of this account names (launcher/InstallLocation.h); a
// move install rewrites it and removes the old client folder, and the product uninstall
// removes a product's members. The document is loaded, edited and written back
// whole (indented by four blanks, "\r\n" line ends), so members written by others stay.
// The file lies in a folder every user may modify, so it is never read through a link,
// and the old client folder is removed only strictly below an allowed root
// (products/FolderAccess.h).
//
// Functions keep no state; callers use them from one thread at a time.
#pragma once

#include <optional>
#include <string>

#include "base/MaybeType.h"
#include "binding/BindingProperty.h"
#include "products/FolderAccess.h"

namespace Vell {

inline constexpr char kInstallsRegistryFileName[] = "VellClientInstalls.json";
// The client executable's file name in a client folder.
inline constexpr char kClientExecutableName[] = "VellClientServices";

// `folder` (the --install-tracker-dir value) joined with the file name; without a folder,
// the persistent data folder's. Fails with "Error getting global application support
// directory" when there is no persistent data folder. The file need not exist.
MaybeType<Failure, std::string> GetInstallsRegistryPath(const std::optional<std::string>& folder);

// The file at `path` read and parsed: no value when there is none; an empty object for an
// empty or blank file (no installs yet); a failure holding the reader's or the parser's
// text when it is a link or no regular file, is far larger than any registry, holds a NUL
// byte, does not parse, or does not hold a JSON object.
MaybeType<Failure, std::optional<BindingProperty>> LoadInstallsRegistry(const std::string& path);

// The folder of the client recorded for the patchline of the embedded `settings`
// ("build" > "patchline", also stored into `patchline`), or the empty text when there is
// no file, no such member, or its folder no longer exists. A stranger's text: the folder
// is whatever the file says. Failures: "Patchline not found
// in system settings." without a patchline; "Unable to deserialize Direct Launch installs
// file at \"<path>\"." when the file cannot be read or parsed.
MaybeType<Failure, std::string> ReadDirectLaunchInstalls(const BindingProperty& settings,
                                                         const std::optional<std::string>& folder,
                                                         std::string& patchline);

// After a move install from `oldFolder` to `newFolder`: rewrites the product uninstall
// keys that name the old folder, points every "associated_client" member whose value lies
// in the old folder (compared by path components, with letter case) at the new folder's
// client executable, saves the file at `path`, and then removes the old folder when it
// lies strictly below one of `roots` and does not hold the new folder (a refusal is
// logged at WARN and still succeeds). The records change all or none: the file and every
// key are read before anything is written, and a failed write puts back the keys already
// rewritten. Failures, each leaving the records as they were and the old folder in place:
// "Invalid old client folder '<folder>'" for an empty or root folder; "Error
// deserializing VellClientInstalls.json: <error>" (also for a missing file);
// "Failed updating registry keys: ..."; "Error serializing VellClientInstall.json file
// {#error_name!}: ..." (the braces are part of the text).
MaybeType<Failure, void> UpdateInstallsRegistry(const std::string& path, const std::string& newFolder,
                                                const std::string& oldFolder,
                                                const AllowedRoots& roots);

// After the install root `oldRoot` moved to `newRoot` (both canonical): every text of the
// file at `path` that names a place at or below the old root ("associated_client" members'
// names and values, "patchlines" values) names the same place below the new one, and so
// does every product uninstall key's "UninstallString" (as UpdateInstallsRegistry
// rewrites them, all or none). The file is read and written as UpdateInstallsRegistry
// does; a missing file is left missing. Failures leave the file as it was and put the
// keys back.
MaybeType<Failure, void> FollowMovedInstallRoot(const std::string& path, const std::string& oldRoot,
                                                const std::string& newRoot);

// An entry of the agent's install watch list: the install path and two texts that only
// entries read from the platform's watch-list store carry (empty here).
struct InstallWatchEntry {
  explicit InstallWatchEntry(std::string path) : installPath(std::move(path)) {}

  std::string installPath;
  std::string label;
  std::string program;
};

}  // namespace Vell
