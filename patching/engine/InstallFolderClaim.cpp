#include "patching/engine/InstallFolderClaim.h"

#include <utility>
#include <vector>

#include "patching/progress/PatchErrors.h"

namespace Vell::PatchEngine {

namespace {

// Recorded by a run that claims no folder: no folder has this identity.
constexpr PathIdentity kNoFolder{0, 0};

// Whether the database lists any file at all.
MaybeType<Failure, bool> ListsFiles(PatchDatabase& database) {
  bool found = false;
  // The first row ends the enumeration, with a failure that says nothing.
  MaybeType<Failure, void> enumerated =
      database.EnumerateFiles([&found](const PatchDatabase::FileRecord&) -> MaybeType<Failure, void> {
        found = true;
        return Failure();
      });
  if (enumerated.Failed() && !found) return enumerated.TakeFailure();
  return found;
}

// Whether every file the database lists lies in the folder as the database describes it.
MaybeType<Failure, bool> HoldsItsFiles(const VerifyContext& context, const VerifyOptions& verify,
                                       const CancellationToken* token) {
  MaybeType<Failure, bool> lists = ListsFiles(*verify.database);
  if (lists.Failed() || !lists.GetValue()) return lists;
  VerifyOptions options = verify;
  options.manifest = nullptr;
  MaybeType<Failure, VerifyResult> verified = VerifyInstall(context, options, token);
  if (verified.Failed()) return verified.TakeFailure();
  return verified->missingFiles.empty() && verified->inconsistentFiles.empty();
}

}  // namespace

MaybeType<Failure, InstallFolderClaim> InstallFolderClaim::Claim(const VerifyContext& context,
                                                                 const VerifyOptions& verify, bool makeWhenMissing,
                                                                 const CancellationToken* token) {
  PatchFileSystem* fileSystem = context.fileSystem;
  const std::string& path = verify.installPath;
  if (fileSystem == nullptr || verify.database == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Argument fileSystem or database can't be null");
  }
  const InstallFolderClaim unclaimed(std::nullopt);
  MaybeType<Failure, FileStatus> status = fileSystem->GetStatus(path);
  if (makeWhenMissing && status.Failed() && status.GetFailure().GetCode() == PatchErrors::FileNotFound) {
    MaybeType<Failure, void> made = fileSystem->CreateDirectories(path);
    if (made.Failed()) return made.TakeFailure().AddContext("Error creating install folder {path}", path);
    status = fileSystem->GetStatus(path);
  }
  // Nothing there (a repair of a missing install), or something that is no folder, which
  // the run's own operations refuse or fail on.
  if (status.Failed() || !status->isDirectory) return unclaimed;

  // From here on the run reaches the folder through the one it opens here, whose identity
  // the claim weighs, never through the name again.
  MaybeType<Failure, PathIdentity> identity = fileSystem->HoldFolder(path);
  if (identity.Failed()) {
    Failure failure = identity.TakeFailure();
    context.logger.Warn(
        failure.AddContext("Cannot tell which folder the install folder {path} is, so nothing is removed from it", path));
    return unclaimed;
  }
  // A database that others could have written could name any folder, or describe any
  // folder's files.
  if (!verify.database->WrittenOnlyByThisAccount()) {
    context.logger.Log(1, {},
                       "The patch database {database} could have been written by another account than this one, so "
                       "the folder {path} is not taken for this install's own: the release's files are added and "
                       "replaced there, and nothing else is removed",
                       verify.database->GetFileName(), path);
    return unclaimed;
  }
  MaybeType<Failure, std::optional<PathIdentity>> recorded = verify.database->GetInstallFolder();
  if (recorded.Failed()) return recorded.TakeFailure();
  if (recorded.GetValue() == identity.GetValue()) return InstallFolderClaim(identity.GetValue());

  MaybeType<Failure, std::vector<std::string>> entries = fileSystem->ListDirectoryPaths(path, true, false, token);
  if (entries.Failed()) return entries.TakeFailure().AddContext("Error listing install folder {path}", path);
  bool own = entries->empty();
  if (!own && recorded.GetValue() != kNoFolder) {
    MaybeType<Failure, bool> holds = HoldsItsFiles(context, verify, token);
    if (holds.Failed()) return holds.TakeFailure().AddContext("Error verifying install at {path}", path);
    own = holds.GetValue();
  }
  if (!own) {
    context.logger.Log(1, {},
                       "The folder {path} is not the install folder this install's database describes: the "
                       "release's files are added and replaced there, and nothing else is removed",
                       path);
    // The rows this run writes will describe the folder's files truly; recorded as no
    // folder's, they never make it look like the install they were written for.
    if (recorded.GetValue() != kNoFolder) {
      MaybeType<Failure, void> marked = verify.database->SetInstallFolder(kNoFolder);
      if (marked.Failed()) return marked.TakeFailure();
    }
    return unclaimed;
  }
  MaybeType<Failure, void> recording = verify.database->SetInstallFolder(identity.GetValue());
  if (recording.Failed()) return recording.TakeFailure();
  return InstallFolderClaim(identity.GetValue());
}

std::function<bool()> InstallFolderClaim::Guard() const {
  const bool own = claimed_.has_value();
  return [own] { return own; };
}

}  // namespace Vell::PatchEngine
