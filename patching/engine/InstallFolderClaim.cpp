#include "patching/engine/InstallFolderClaim.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/platform/ErrorText.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchEngine {

namespace {

// Whether `failure` is that of removing a folder that is not empty.
bool NotEmpty(const Failure& failure) {
  const auto number = failure.GetFields().find("errorCode");
  return number != failure.GetFields().end() && static_cast<uint32_t>(number->second.AsInt()) == Win32Error::DirectoryNotEmpty;
}

}  // namespace

MaybeType<Failure, InstallFolderClaim> InstallFolderClaim::Claim(const VerifyContext& context,
                                                                 const VerifyOptions& verify, bool makeWhenMissing,
                                                                 bool claimWhenAsked, const CancellationToken* token,
                                                                 bool onlyRecorded) {
  PatchFileSystem* fileSystem = context.fileSystem;
  const std::string& path = verify.installPath;
  if (fileSystem == nullptr || verify.database == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Argument fileSystem or database can't be null");
  }
  // Nothing is written into a folder that others who may write the one that holds it could
  // have put there, at the install path or on the way to it, unless they may write it
  // themselves (those who could have written the database counted with them): judged from
  // here on, also for the install folder made now.
  const Platform::AccessRights written = verify.database->WrittenRights();
  const Platform::OthersOnTheWay above = Platform::OthersOnTheWay::BegunBy(written);
  MaybeType<Failure, void> judged = fileSystem->JudgeWrites(above);
  if (judged.Failed()) return judged.TakeFailure();
  MaybeType<Failure, FileStatus> status = fileSystem->GetStatus(path);
  if (makeWhenMissing && status.Failed() && status.GetFailure().GetCode() == PatchErrors::FileNotFound) {
    MaybeType<Failure, void> made = fileSystem->CreateDirectories(path);
    if (made.Failed()) return made.TakeFailure().AddContext("Error creating install folder {path}", path);
    status = fileSystem->GetStatus(path);
  }
  // Nothing there (a repair of a missing install), or something that is no folder, which
  // the run's own operations refuse or fail on.
  if (status.Failed() || !status->isDirectory) return InstallFolderClaim(Outcome::kNoFolder);

  // From here on the run reaches the folder through the one it opens here, whose identity
  // the claim weighs, never through the name again.
  MaybeType<Failure, Platform::FileIdentity> identity = fileSystem->HoldFolder(path);
  if (identity.Failed() && IsWriteRefusal(identity.GetFailure())) return identity.TakeFailure();
  if (identity.Failed()) {
    Failure failure = identity.TakeFailure();
    context.logger.Warn(
        failure.AddContext("Cannot tell which folder the install folder {path} is, so nothing is removed from it", path));
    return InstallFolderClaim(Outcome::kIdentityUnknown);
  }
  // A database that others could have written (a shared install's, which its group's
  // members write) could name any folder: its record proves only a folder those others may
  // write themselves, judged on the folder held, and a removal there goes only where they
  // too could have made it (above_). One with a second name could be any install's.
  bool believed = verify.database->RecordsBelievable();
  if (believed && !verify.database->WrittenOnlyByThisAccount()) {
    MaybeType<Failure, bool> writable = fileSystem->HeldFolderWritableBy(written);
    believed = writable.Succeeded() && writable.GetValue();
  }
  if (!believed) {
    context.logger.Log(1, {},
                       "The patch database {database} could have been written by another account than this one, so "
                       "the folder {path} is not taken for this install's own{asked}: that account may not write the "
                       "folder itself (or the database has a second name), so the release's files are added and "
                       "replaced there, and nothing else is removed",
                       verify.database->GetFileName(), path,
                       std::string(claimWhenAsked ? ", though asked to" : ""));
    return InstallFolderClaim(Outcome::kWritableByOthers);
  }
  std::string notBelieved;
  MaybeType<Failure, std::optional<Platform::FileIdentity>> recorded =
      verify.database->GetRecordedInstallFolder(&notBelieved);
  if (recorded.Failed()) return recorded.TakeFailure();
  using Match = Platform::FileIdentity::Match;
  const Match match =
      recorded.GetValue() ? identity.GetValue().MatchRecord(*recorded.GetValue()) : Match::kAnotherFile;
  if (match == Match::kThisFile) return InstallFolderClaim(Outcome::kClaimed, fileSystem, path, above);
  if (onlyRecorded && match == Match::kAnotherFile && recorded.GetValue().has_value()) {
    return Failure("The folder {path} is not the install folder this install's database records, and this run "
                   "writes only into that one: nothing is written there",
                   path);
  }

  bool own = claimWhenAsked;
  if (own) {
    context.logger.Info("Taking the folder {path} for this install's own, as asked", path);
  } else {
    MaybeType<Failure, std::vector<std::string>> entries = fileSystem->ListDirectoryPaths(path, true, false, token);
    if (entries.Failed()) return entries.TakeFailure().AddContext("Error listing install folder {path}", path);
    own = entries->empty();
  }
  if (match == Match::kCannotTell) {
    // The number is the record's, and nothing else tells: a folder made since at a removed
    // one's number would look the same.
    context.logger.Log(1, {},
                       "Neither the file system nor the record in {database} tells the folder {path} from one made "
                       "later at the number of a removed folder, so the record does not prove it this install's "
                       "own{how}",
                       verify.database->GetFileName(), path,
                       std::string(own ? "; it is taken as " + std::string(claimWhenAsked ? "asked" : "it is empty")
                                       : ": the release's files are added and replaced there, and nothing else is "
                                         "removed"));
    if (!own) return InstallFolderClaim(Outcome::kCannotTell);
  }
  if (!own) {
    if (recorded.GetValue().has_value()) {
      const std::string part =
          Platform::FileIdentity::PartName(identity.GetValue().DifferingPart(*recorded.GetValue()));
      context.logger.Log(1, {},
                         "The folder {path} is not the install folder this install's database describes (its {part} "
                         "differs from the record's): the release's files are added and replaced there, and nothing "
                         "else is removed",
                         path, part);
      InstallFolderClaim another(Outcome::kAnotherFolder);
      another.why_ = part;
      return another;
    }
    if (!notBelieved.empty()) {
      context.logger.Log(1, {},
                         "The record of an install folder in the patch database {database} proves no folder, as "
                         "{why}, so the folder {path}, which holds files, is not taken for this install's own: the "
                         "release's files are added and replaced there, and nothing else is removed",
                         verify.database->GetFileName(), notBelieved, path);
      InstallFolderClaim elsewhere(Outcome::kRecordNotHere);
      elsewhere.why_ = notBelieved;
      return elsewhere;
    }
    context.logger.Log(1, {},
                       "The patch database {database} records no install folder, so the folder {path}, which holds "
                       "files, is not taken for this install's own: the release's files are added and replaced "
                       "there, and nothing else is removed",
                       verify.database->GetFileName(), path);
    return InstallFolderClaim(Outcome::kNoRecord);
  }
  MaybeType<Failure, void> recording = verify.database->SetInstallFolder(identity.GetValue());
  if (recording.Failed()) return recording.TakeFailure();
  return InstallFolderClaim(Outcome::kClaimed, fileSystem, path, above);
}

RemovalGuard InstallFolderClaim::Guard() const {
  // In the install's own folder, what others may have put into a folder they may write
  // goes only where they could have removed it themselves, judged where it is removed.
  return [refused = refused_, own = IsOwn(), fileSystem = fileSystem_, path = installPath_, above = above_](
             const std::string& entry, bool isFolder) -> MaybeType<Failure, bool> {
    if (own) {
      MaybeType<Failure, bool> removed = fileSystem->RemoveWhereOthersCould(path, path + "/" + entry, above);
      // In a folder nothing may be written into, what stands there is left as the others
      // could not have removed; so is a folder that still holds something left in it.
      const bool holdsLeft = isFolder && removed.Failed() && NotEmpty(removed.GetFailure());
      if (!holdsLeft &&
          ((removed.Failed() && !IsWriteRefusal(removed.GetFailure())) || (removed.Succeeded() && removed.GetValue()))) {
        return removed;
      }
    }
    std::string named = isFolder ? entry + "/" : entry;
    MutexLock lock(refused->mutex);
    Left& left = refused->left;
    if (!refused->met.insert(named).second) return false;
    ++(isFolder ? left.folders : left.files);
    if (left.named.size() < Left::kMostNamed) left.named.push_back(std::move(named));
    return false;
  };
}

InstallFolderClaim::Left InstallFolderClaim::GetLeft() const {
  MutexLock lock(refused_->mutex);
  return refused_->left;
}

}  // namespace Vell::PatchEngine
