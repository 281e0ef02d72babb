// InstallFolderClaim: whether a patch run may remove anything from its install folder.
//
// An update adds the release's files to its install folder and replaces the ones of
// those names. It removes files and folders (those the release no longer has, those a
// repair finds that the release does not list) only from the folder that is this
// install's own: the one whose identity (device and inode, PatchFileSystem::HoldFolder)
// the install's patch database records (PatchDatabase::GetInstallFolder). A run claims
// the folder at its install path as its own when
//   - it is the folder recorded;
//   - it is empty, made by the run where nothing was: nothing of anyone's is in it;
//   - the database lists files, and each of them lies there as the database describes
//     it (size and last-write time): this is the install whose files those rows
//     describe, as a database made before folders were recorded has them, or a copy of
//     the install with its times put back in its folder's place.
// A folder claimed is recorded (anew where another was). Any other folder, be it one that
// held files of its own before the first install or one renamed to the install's name
// since, is not the install's own: the run says so in its log, and adds and replaces
// the release's files there without removing anything else, and the database then
// records that no folder is the install's (device and inode 0), which no later run takes
// back by the rows: those the run writes describe that folder's files truly, and must
// not make it look like the install they were written for. Only an empty folder is
// claimed after that. A database that others than this account and root could have
// written (PatchDatabase::WrittenOnlyByThisAccount) claims no folder at all: it could
// name any folder, or describe any folder's files.
//
// The claim holds the folder it weighs (PatchFileSystem::HoldFolder) for the rest of the
// run, which reads, writes and removes below the install path only in that folder, so the
// folder claimed is the one a removal acts in, and a folder swapped in at the install
// path during the run is never reached; without a folder held (a file system that keeps
// none) nothing is claimed.
//
// A claim is made on the run's thread before the repair or update, before any other
// thread reaches the install; the guard may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/PatchFileSystem.h"
#include "patching/engine/InstallVerification.h"
#include "patching/formats/PatchDatabase.h"
#include "patching/progress/PatchLogger.h"

namespace Vell::PatchEngine {

class InstallFolderClaim {
 public:
  // Claims the folder at verify.installPath for the install of verify.database (see
  // above), making it first when it is missing and `makeWhenMissing` is set. The
  // verification of an unrecorded database's rows runs with `context` and
  // `verify` (its manifest is not used). A folder that cannot be made, or a database
  // that cannot be read or written, fails the claim; a path that is no folder, or a
  // folder whose identity cannot be told, is merely not claimed.
  static MaybeType<Failure, InstallFolderClaim> Claim(const VerifyContext& context, const VerifyOptions& verify,
                                                      bool makeWhenMissing, const CancellationToken* token);

  // Whether the folder was claimed as the install's own.
  bool IsOwn() const { return claimed_.has_value(); }

  // Whether a removal below the install path may be made: always when the folder held
  // was claimed, never otherwise. For RebuildOptions::mayRemove, UpdateContext::mayRemove
  // and PatchExecutor::SetRemovalGuard.
  std::function<bool()> Guard() const;

 private:
  explicit InstallFolderClaim(std::optional<PathIdentity> claimed) : claimed_(claimed) {}

  std::optional<PathIdentity> claimed_;
};

}  // namespace Vell::PatchEngine
