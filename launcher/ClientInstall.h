// The installer's install of the client, run on the launcher thread "InstallThread" once
// an installer screen (or --skip-to-install) started it.
//
// RunClientInstall frames one attempt (InstallAndLaunchClient) with the progress screen
// and returns its outcome: success gives the launcher result 1 (exit); a full disk (not
// cancelled) shows the move-install screen, deciding no result, so that the user can
// continue elsewhere (the screen then names the attempt's folder, MoveInstallFolderOf,
// and what it met); any other failure is the result with the context "Failed to
// install {installer!}". The attempt resolves its paths once (PlanClientInstall) and runs
// its steps in order:
//   1. the folders' permissions (a failure is logged and the install goes on);
//   2. the client through the patcher (InstallClient);
//   3. the progress bar runs to its end;
//   4. for a product install, its product settings file (a failure is logged);
//   5. the installed client is started (StartInstalledClient), when an agent runs with a
//      bootstrapped agent of its own; a process that runs as root starts no client that
//      other accounts may change (one in a folder its group shares): it logs where the
//      client is and the command with which one of them starts it instead, as a shell
//      reads it, carrying the --client-config-url this install was given;
//   6. a client-only install gets the "Vell Client" shortcut (a failure is logged).
//
// ComputeInstallSize plans an empty install against the release (only the manifest is
// downloaded) and sums the bytes the plan writes; the manifest's signed bytes are kept
// for the install, which then fetches it no more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/CancellationToken.h"
#include "base/CommandLineOptions.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "base/platform/Folder.h"
#include "base/platform/Process.h"
#include "binding/BindingProperty.h"
#include "http/HttpClient.h"
#include "launcher/ClientConfig.h"
#include "launcher/InstallMetadata.h"
#include "launcher/LauncherContext.h"
#include "launcher/SelfUpdate.h"
#include "products/InstallPermissions.h"
#include "products/ProductSettings.h"
#include "ui/InstallOptions.h"

namespace Vell {

class AgentController;
class Telemetry;

// What one install attempt adds to the launcher context: the client's release, the
// installer's switches, the screens' options and the folders it installs into.
struct ClientInstallRequest {
  SelfUpdateConfig clientConfig;
  InstallerFlags flags;
  InstallOptions options;
  Paths::Folders installFolders;  // installRoot: the chosen install root
  std::optional<std::string> existingClientFolder;
  // When the installs registry named existingClientFolder: the identity of the client
  // install a record of this account names there (launcher/InstallLocation.h), which the
  // install holds it to.
  std::optional<Platform::FileIdentity> existingClientIdentity;
};

// What lets an install write into a client folder that already stands at its name, where
// anyone who may write the install root can have put one: the record of the client the
// installs registry named (its identity, the record checked), or the user's choice of its
// place in this run (the advanced options' install folder, the move-install screen's).
struct ClientFolderTrust {
  std::optional<Platform::FileIdentity> recorded;
  bool chosenByUser = false;
};

// What one attempt works on, resolved from its request before its first step; no step
// forms any of these paths again.
struct ClientInstallPlan {
  // Step 1: the folders whose permissions are prepared (their installRoot is recorded
  // first), whether the shortcut folders are among them (the installer's elevate
  // switch), and the install location the user chose (empty when none).
  InstallPermissions::PermissionFolderSet permissionFolders;
  bool includeShortcutFolders = false;
  std::string chosenLocation;
  // Step 2: the client's folder, the existing one when the request names it, else
  // <installRoot>/<app name> ("<app name> (<patchline visible name>)" when the latter is
  // not empty); its metadata below dataRoot; the update folder of the patch run.
  std::string clientFolder;
  // The request's existingClientIdentity, and whether the user chose the install folder
  // in this run (InstallOptions::locationChosen or chosenFolder).
  ClientFolderTrust clientTrust;
  InstallMetadataPaths metadata;
  std::string updateRoot;
  // Step 4, for a product install only: the product's settings file, or the failure of
  // ids that name none, and what is recorded in it.
  std::optional<MaybeType<Failure, ProductSettingsFile>> productSettings;
  ProductSettingsRecord productRecord;
  // Steps 5 and 6: clientFolder/VellClientServices.
  std::string executablePath;
};

ClientInstallPlan PlanClientInstall(const ClientInstallRequest& request);

// The folder the move-install screen names after `request` ran out of space, which a
// retry there resumes into (ResumedInstallRequest, launcher/InstallerFlow.h): the client
// folder a self-update ran out of space in, which the request names as its existing
// client without a recorded identity; else the request's install root.
std::string MoveInstallFolderOf(const ClientInstallRequest& request);

// One attempt, framed (see above); what it decided for the run.
FlowOutcome RunClientInstall(const LauncherContext& context, const FlowServices& services,
                             const ClientInstallRequest& request);

// The attempt (steps above).
MaybeType<Failure, void> InstallAndLaunchClient(const LauncherContext& context, const FlowServices& services,
                                                const ClientInstallRequest& request,
                                                const std::shared_ptr<CancellationToken>& token);

// The installed client's arguments: `arguments` less every one containing "--launcher-";
// for a product install with "--launch-product=", "--launch-patchline=",
// "--product-install-root=" and "--product-install-path=" replaced by the product's
// "--launch-product=<id>", "--launch-patchline=<id>", "--force-auto-patch" and, when the
// product's region data has a "default_region" and no --region is given, "--region=";
// then "--locale=<locale>" in place of any given, "--session-id=<sessionId>" unless one
// is given, and "--install-flow".
Arguments BuildLaunchArguments(const Arguments& arguments, const std::optional<ProductInstall>& product,
                               const std::string& locale, const std::string& sessionId);

// What an install tells of its wait for the installation's update lock while a
// launcher's update of the client (or another install of it) holds it: `began` is told
// what it waits for (OtherUpdateWait, launcher/SelfUpdateCheck.h) as the wait begins, and
// `ended` once the install holds the lock after such a wait; the wait stops, failing the
// install, when `stop` answers true (asked every 100 ms). Each may be empty. Called on the
// install's thread.
struct UpdateLockWait {
  std::function<void(const std::string& waitedFor)> began;
  std::function<void()> ended;
  std::function<bool()> stop;
};

// The installer's install of the client into `clientFolder` with its metadata at
// `metadata` (ClientInstallPlan): the metadata folder is reached once (InstallMetadataFolder)
// and the installation's update lock taken in it (SelfUpdateLock, the one a launcher takes
// from its check to the end of its update, waited for up to kSelfUpdateLockWait, as
// `wait` says, or until `token` is cancelled) before anything of the client changes,
// and held until the install has ended; then the client's folder is readied once
// (ReadyInstallFolder: reached from the folder that holds it without following a link,
// or made), and both are handed, held, to a repairing patch run (PerformSelfUpdate) with `listener` (which must
// be set), which never reaches either by its name again; a patching statistics event is
// sent either way. A folder this call made is written to. With `trust.recorded` (a client
// the installs registry named, whose record was checked), a folder that stood there is
// written to only when it is that one: the failure "The folder <path> is not the Vell
// Client install this account recorded, so nothing is written there" otherwise. Without,
// one that stood there is written to only when the user chose its place
// (`trust.chosenByUser`), a patch database of this account records it as its install
// (InstallRecords, below the data root of `metadata`), or it holds nothing and is this
// account's own: the failure "The folder <path> stood at the Vell Client's name before
// this install and no record of this account names it as that client's install, so
// nothing is written there. ..." (how to choose it) otherwise. When the folder did not
// exist before and the install fails, the folder and its metadata folder, where this
// install made that, are removed again, each from the folder held that holds it; so is a
// metadata folder this install made when the client's folder cannot be readied or is
// refused. The failure carries the context "Update failed after <n>
// milliseconds", and the patcher's code of what failed. On success, the release
// installed, and in `clientHeld` (when given) the client's folder the run wrote, held.
MaybeType<Failure, std::string> InstallClient(const std::string& clientFolder, const InstallMetadataPaths& metadata,
                                       const std::string& updateRoot, const SelfUpdateConfig& config,
                                       const CancellationToken* token, const std::string& clientVersion,
                                       SelfUpdateProgress listener, Telemetry* telemetry,
                                       const ClientFolderTrust& trust = {},
                                       std::shared_ptr<const Platform::HeldFolder>* clientHeld = nullptr,
                                       const UpdateLockWait& wait = {});

// Starts the client the install wrote in the client's folder `client` (held by the
// install) with `arguments` and, when not empty, `input` on its standard input: from its
// executable held open through that folder (this account's own file with one name), in
// that folder, never by a path, so that nothing put at either name since runs. A file
// that is not the install's fails, naming it.
MaybeType<Failure, std::unique_ptr<ProcessHandle>> StartInstalledClient(const Platform::HeldFolder& client,
                                                                         const Arguments& arguments,
                                                                         const std::string& input);

// The bytes the client release of `manifestUrl` writes into an empty install. Fails with
// InvalidArgument "Unable to determine release ID from URL {url}", or the manifest's or
// the plan's failure with the context "Error downloading release manifest" or "Error
// creating patch plan". `signedManifest` and `signedManifestRanges`, when given, receive
// on success the manifest's signed bytes and what their answer showed of how the server
// takes several ranges (SelfUpdateConfig::signedManifest and signedManifestRanges).
MaybeType<Failure, uint64_t> ComputeInstallSize(
    const std::string& manifestUrl, const std::string& httpCookie, const HttpClient::Options& httpOptions,
    std::shared_ptr<const std::string>* signedManifest = nullptr,
    std::optional<PatchDownloader::ServerRangeSupport>* signedManifestRanges = nullptr);

}  // namespace Vell
