// InstallFolderClaim: whether a patch run may remove anything from its install folder.
//
// An update adds the release's files to its install folder and replaces the ones of
// those names. It removes files and folders (those the release no longer has, those a
// repair finds that the release does not list) only from the folder that is this
// install's own, the one whose identity (device and inode, PatchFileSystem::HoldFolder)
// the install's patch database records (PatchDatabase::GetInstallFolder); Claim says when
// that is. Even in a folder claimed, an entry that the other accounts who may write a
// folder on its way could not have removed themselves stays
// (base/platform/RemovableByOthers.h). The run says in its log why a folder is not
// claimed; the guard counts what it kept the run from removing (Left).
//
// The claim holds the folder it weighs (PatchFileSystem::HoldFolder) for the rest of the
// run, which reads, writes and removes below the install path only in that folder, so a
// folder swapped in at the install path during the run is never reached; without a
// folder held (a file system that keeps none) nothing is claimed.
//
// A claim is made on the run's thread before the repair or update; the guard and Left
// may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/PatchFileSystem.h"
#include "patching/engine/InstallVerification.h"
#include "patching/engine/PatchPlan.h"
#include "patching/formats/PatchDatabase.h"
#include "patching/progress/PatchLogger.h"

namespace Vell::PatchEngine {

class InstallFolderClaim {
 public:
  // Whether the folder was claimed, or why not.
  enum class Outcome {
    kClaimed,
    kNoFolder,          // nothing at the install path, or something that is no folder
    kIdentityUnknown,   // the folder's identity could not be told
    kNoRecord,          // the database records no folder, and the folder holds files
    kRecordNotHere,     // the database holds a record made where it no longer lies (GetWhy)
    kAnotherFolder,     // the database records another folder (GetWhy: which part differs)
    kWritableByOthers,  // the database could have been written by accounts that may not write the folder
    kCannotTell,        // the record has the folder's number, but nothing tells a folder made later at it
  };

  // What the guard kept from being removed: the first kMostNamed paths (install-relative,
  // a folder's with a "/" after it, in the order first met), and how many files and
  // folders, each counted once however often its removal was refused.
  struct Left {
    static constexpr size_t kMostNamed = 5;
    std::vector<std::string> named;
    uint64_t files = 0;
    uint64_t folders = 0;

    bool Any() const { return files + folders != 0; }
  };

  // Claims the folder at verify.installPath for the install of verify.database, making it
  // first when it is missing and `makeWhenMissing` is set, and records it, when
  //   - it is the folder recorded, told from a folder made later at its number by its
  //     birth time or generation (Platform::FileIdentity::MatchRecord): where neither the
  //     file system nor the record tells them (an overlay), the record proves nothing, the
  //     run says so, and the folder is taken only as one without a record would be;
  //   - it is empty (made by the run where nothing was, or found empty): nothing of
  //     anyone's is in it;
  //   - the user asked for it (`claimWhenAsked`, the patch command's --repair alone).
  // A claim that records the folder has the record on the disk (PatchDatabase::
  // SetInstallFolder) before it returns, so before the run writes anything into the
  // folder. Nothing else claims a folder, neither the files it holds nor the rows of the
  // database: a database without a record (lost, damaged past reading, or made before
  // folders were recorded) claims no folder that holds files until the user asks. A
  // database that others than this account and root could have written (a shared
  // install's: its group's members write it) proves, and claims, only a folder that those
  // others may write themselves (PatchFileSystem::HeldFolderWritableBy, judged on the
  // folder held), and the claim then counts them as writers above the install folder, so
  // that what is removed there is what they too could have removed; anything else such a
  // database names, and a database with a second name, claims no folder at all, even when
  // asked.
  //
  // A folder that cannot be made, or a database that cannot be read or written, fails the
  // claim, and so does, with `onlyRecorded` (a run that may write only into the folder
  // recorded), another folder than the one recorded, naming the folder, before anything
  // is written there; anything else that is not claimed is merely not claimed, with its
  // Outcome.
  static MaybeType<Failure, InstallFolderClaim> Claim(const VerifyContext& context, const VerifyOptions& verify,
                                                      bool makeWhenMissing, bool claimWhenAsked,
                                                      const CancellationToken* token, bool onlyRecorded = false);

  // Whether the folder was claimed as the install's own.
  bool IsOwn() const { return outcome_ == Outcome::kClaimed; }
  Outcome GetOutcome() const { return outcome_; }
  // For kRecordNotHere, why the record proves no folder where the database lies now
  // (PatchDatabase::GetRecordedInstallFolder); for kAnotherFolder, the part of the folder's
  // identity that differs from the record's (Platform::FileIdentity::PartName); else empty.
  const std::string& GetWhy() const { return why_; }

  // Removes an entry when the folder was claimed and the accounts other than this one and
  // root that may write the folders on its way could have removed it themselves, judged
  // on the folders the removal itself goes through (PatchFileSystem::RemoveWhereOthersCould);
  // none when it was not; and counts those it leaves. For RebuildOptions::mayRemove,
  // UpdateContext::mayRemove and PatchExecutor::SetRemovalGuard.
  RemovalGuard Guard() const;
  // What the guard refused so far.
  Left GetLeft() const;

 private:
  struct Refused {
    Mutex mutex;
    Left left GUARDED_BY(mutex);
    std::set<std::string> met GUARDED_BY(mutex);  // as named
  };

  explicit InstallFolderClaim(Outcome outcome, PatchFileSystem* fileSystem = nullptr, std::string installPath = {},
                              Platform::OthersOnTheWay above = {})
      : outcome_(outcome),
        fileSystem_(fileSystem),
        installPath_(std::move(installPath)),
        above_(std::move(above)),
        refused_(std::make_shared<Refused>()) {}

  Outcome outcome_;
  std::string why_;
  PatchFileSystem* fileSystem_;  // the claimed folder's, not owned
  std::string installPath_;
  // The accounts other than this one and root that could have written the record the
  // claim rests on: a removal goes only where they too could have made it.
  Platform::OthersOnTheWay above_;
  std::shared_ptr<Refused> refused_;  // shared with the guards handed out
};

}  // namespace Vell::PatchEngine
