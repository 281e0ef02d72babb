// The self-update check: is the installation the launcher runs from at the release the
// configuration service names as current?
//
// CheckForSelfUpdate queries the configuration service (launcher/ClientConfig.h) and
// takes the release its manifest URL names; meanwhile it reads the installation's ".ok"
// seal (launcher/InstallMetadata.h) and verifies the installation against its patch
// database (launcher/LauncherInstallVerification.h). It then compares the release the
// seal records with the current one, byte for byte. The answer is no update when they are equal and
// the installation verifies; an update to the current release otherwise, also when the
// seal is missing or unreadable or the verification fails (each logged). Only a failed
// query or a manifest URL without a release fails the check.
//
// The local settings file may carry a one-shot patchline override ("install" >
// "self-update" > "patchline-override"): ReadPatchlineOverride takes it out of the file
// and the check's query uses it, once.
//
// Runs on the launcher thread, blocking while the query runs; the reading and the
// verification run on a thread of their own meanwhile.
#pragma once

#include <future>
#include <optional>
#include <string>

#include "base/CommandLineOptions.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"
#include "launcher/ClientConfig.h"

namespace Vell {

// An update is needed: to `release` (a manifest URL's release, ValidateUrl), with the
// configuration that names it.
struct SelfUpdateInfo {
  std::string release;
  SelfUpdateConfig config;
};

// A failure, or the update to run; no update when empty.
using SelfUpdateCheckResult = MaybeType<Failure, std::optional<SelfUpdateInfo>>;
SelfUpdateCheckResult CheckForSelfUpdate(const BindingProperty& settings, const Paths::Folders& folders,
                                         const std::string& clientVersion, const Arguments& arguments);

// CheckForSelfUpdate on a thread of its own, for a caller with other work meanwhile. The
// settings must outlive the check.
std::shared_future<SelfUpdateCheckResult> StartCheckForSelfUpdate(const BindingProperty& settings,
                                                                  const Paths::Folders& folders,
                                                                  const std::string& clientVersion,
                                                                  const Arguments& arguments);

// The override, removed from the local settings file (saved back with "\r\n" line ends);
// none when the file cannot be read (a warning) or holds none. A file that cannot be
// saved is logged; the override is used all the same.
std::optional<std::string> ReadPatchlineOverride(const BindingProperty& settings, const Paths::Folders& folders);

}  // namespace Vell
