// How the file system reaches and writes files (see base/PosixPatchFileSystem.h).
//
// Kept folders: while a run keeps folders, every folder below the root that an operation
// reaches stays open and later paths in it start there: a run that writes thousands of
// files in a few hundred folders opens each folder once, makes each missing one once, and
// acts on each file by its name inside its open folder. A folder the run deletes or
// renames through this object is forgotten with everything kept below it, and one found
// removed since (by anyone) makes the run forget every kept folder and reach it afresh
// from the root.
//
// A held folder (HoldFolder) is a kept folder that is never let go before the run ends,
// nor reached through its name again: every path below it starts there, so the folder
// whose identity HoldFolder returned is the one the run reads, writes, renames and removes
// in, even once another folder stands at its name or it is moved elsewhere.
//
// While writes are judged (JudgeWrites), each kept folder at or below the held one keeps
// the write rule's verdict on it, reached when the folder was first reached (from the one
// that holds it, one folder at a time), and every write through it asks that verdict: an
// install of many files in few folders judges each folder once. A folder this object made
// (found its own and empty just after) passes, by its identity, for the object's life.
//
// A file that a running program was started from refuses writes with ETXTBSY, which maps
// to the Win32 number 32 and so to FileLocked.

#include "base/PosixPatchFileSystem.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/FailureCodes.h"
#include "base/LogHook.h"
#include "base/Paths.h"
#include "base/WriteCheck.h"
#include "base/platform/ErrorText.h"
#include "base/platform/RemovableByOthers.h"
#include "base/platform/SharedFiles.h"
#include "base/platform/OpenFolderPath.h"
#include "base/platform/ProgramFolders.h"

namespace Vell {

namespace {

constexpr uint32_t kOwnerExecute = 0100;

Failure EmptyPath() { return Failure(PatchErrors::InvalidArgument, "Empty path"); }
Failure InvalidHandle() { return Failure(PatchErrors::InvalidArgument, "Invalid file handle"); }

FileStatus StatusOf(Platform::FileAttributes& attributes) {
  FileStatus status;
  if (attributes.isSymbolicLink) {
    status.symlinkTarget = std::move(attributes.linkTarget);
    return status;
  }
  status.isDirectory = attributes.isDirectory;
  if (!attributes.isDirectory) {
    status.size = attributes.size;
    if (attributes.isRegularFile && (attributes.mode & kOwnerExecute) != 0) {
      status.permissions = kPermissionExecutable;
    }
  }
  status.lastWriteTime = attributes.lastWriteTime;
  return status;
}

// The key of the kept folder of the first `count` components: "" for the root.
std::string KeyOf(const std::vector<std::string>& components, size_t count) {
  std::string key;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) key.push_back('/');
    key += components[i];
  }
  return key;
}

bool Gone(uint32_t error) { return error == Win32Error::FileNotFound || error == Win32Error::PathNotFound; }

// How often a name the run writes is found with a second name again (or something else
// than a file) before the run gives up: only someone who keeps linking files there makes
// it look again.
constexpr int kMostReplacements = 4;

// Copies what the regular file `name` of `folder` holds into `target` from its start; 0 or
// the Win32 error. `mode` receives the source's mode.
uint32_t CopyInto(int folder, const std::string& name, int target, uint32_t& mode) {
  const Platform::OpenedFile source = Platform::OpenForReadingIn(folder, name);
  if (source.error != 0) return source.error;
  Platform::FileAttributes attributes;
  uint32_t error = Platform::GetAttributesOfOpen(source.file.Get(), attributes);
  mode = attributes.mode;
  return error != 0 ? error : Platform::CopyWhole(source.file.Get(), target);
}

// Makes a file of this process's own beside `name` in `folder`, gives it the bytes of the
// regular file there where `copyBytes` and the permission bits `bitsFor` makes of that
// file's mode (none: the bits are left), flushes it where `flush` and renames it over the
// name in `folder`. The new file comes back open for reading and writing; every other name
// of what stood there, and what it leads to, keeps its bytes.
Platform::OpenedFile CopyBesideAndRename(int folder, const std::string& name, bool copyBytes, bool flush,
                                         const std::function<std::optional<uint32_t>(uint32_t)>& bitsFor) {
  std::string temporary;
  Platform::OpenedFile copy = Platform::CreateUniqueFileIn(folder, "tmp", temporary);
  if (copy.error != 0) return copy;
  uint32_t mode = 0;
  uint32_t error = copyBytes ? CopyInto(folder, name, copy.file.Get(), mode) : 0;
  if (error == 0) {
    if (const std::optional<uint32_t> bits = bitsFor(mode)) error = Platform::SetPermissionBits(copy.file.Get(), *bits);
  }
  if (error == 0 && flush) error = Platform::SyncFile(copy.file.Get());
  if (error == 0) error = Platform::RenameIn(folder, temporary, folder, name);
  if (error != 0) {
    copy.file = Platform::OwnedFile();
    (void)Platform::RemoveFileIn(folder, temporary);
    return {Platform::OwnedFile(), error};
  }
  return copy;
}

// Puts a new file of this process's own at `name` in `folder` in place of what stands
// there (`found`: a regular file with a second name, or a pipe, socket or device, which is
// never opened): given a regular file's bytes and permission bits (its owner may write it,
// others never) or a new file's bits.
Platform::OpenedFile ReplaceBeside(int folder, const std::string& name, const Platform::FileAttributes& found) {
  Platform::OpenedFile copy =
      CopyBesideAndRename(folder, name, found.isRegularFile, true, [&](uint32_t mode) -> std::optional<uint32_t> {
        if (!found.isRegularFile) return std::nullopt;
        return mode | 0200;
      });
  // The bits any new file made there gets; the file was made for this process alone.
  if (copy.error == 0 && !found.isRegularFile) (void)Platform::SetNewFileModeIn(folder, name, false);
  return copy;
}

// Puts a copy of the regular file `name` of `folder` (`found`), which this account may not
// write where it lies, in its place: given its bytes and the permission bits a file made in
// that folder now gets (Platform::NewFileBitsIn: 0666 less the umask, or as the folder's
// default access list has it; runnable where the file was). `folder` is the one the
// removal rule judged the file in: the rename goes there. The copy is not flushed on its
// own: it is opened to be written anew, and the run's end flushes it with the others (a cut
// before that leaves the mark, and the next run reads every file).
Platform::OpenedFile ReplaceAsNewBeside(int folder, const std::string& name, const Platform::FileAttributes& found) {
  return CopyBesideAndRename(folder, name, true, false, [&](uint32_t) -> std::optional<uint32_t> {
    const std::optional<uint32_t> bits = Platform::NewFileBitsIn(folder);
    uint32_t fresh = bits ? *bits : (found.mode & 0777) | 0200;
    if ((found.mode & 0100) != 0) fresh |= 0100 | ((fresh & 040) >> 3) | ((fresh & 04) >> 2);
    return fresh;
  });
}

// Replaces the file of `found` (the entry its caller stands for, in the folder it lies in)
// that this account may not write where it lies, by a copy (ReplaceAsNewBeside), where
// the removal rule lets it go: judged in the folder it is renamed in. Fails with 5 where
// the rule keeps it (logged), or with why it could not be judged or replaced (2 or 3:
// gone meanwhile).
using UnwritableReplacer = std::function<Platform::OpenedFile(const Platform::FileAttributes& found)>;

// Opens the regular file `name` of `folder` for writing (made when missing) so that no
// write reaches a file through a second name: a file that has one (a hard link someone
// made to a file elsewhere), or a pipe, socket or device at the name, is replaced by a new
// file beside it first (ReplaceBeside), and the open file is checked to have one name. A
// file this account may not write in place is replaced by `replaceUnwritable`, where the
// removal rule lets it. `shown` names it in the warnings.
Platform::OpenedFile OpenForWritingByOneName(int folder, const std::string& name, const std::string& shown,
                                             const UnwritableReplacer& replaceUnwritable) {
  for (int round = 0;; ++round) {
    Platform::FileAttributes found;
    const uint32_t looked = Platform::GetAttributesIn(folder, name, found);
    if (looked != 0 && !Gone(looked)) return {Platform::OwnedFile(), looked};
    const bool elsewhere = looked == 0 && !found.isDirectory && !found.isSymbolicLink &&
                           (!found.isRegularFile || found.links > 1);
    if (round == kMostReplacements && elsewhere) return {Platform::OwnedFile(), Win32Error::AccessDenied};
    if (elsewhere) {
      LogHook::Write(Log::WARN, Log::Channel::DBG,
                     found.isRegularFile
                         ? "%s has another name as well: it is written as a new file made beside it, and the other "
                           "name keeps its bytes"
                         : "%s is no regular file: a new file made beside it takes its name",
                     shown.c_str());
      Platform::OpenedFile replaced = ReplaceBeside(folder, name, found);
      if (replaced.error == 0 || !Gone(replaced.error)) return replaced;
      continue;  // gone meanwhile
    }
    Platform::OpenedFile opened = Platform::OpenForWritingIn(folder, name);
    if (opened.error == Win32Error::AccessDenied && looked == 0 && found.isRegularFile && round < kMostReplacements) {
      // Another account's file that this one may not write where it lies (in a shared
      // install, one another member or root wrote): replaced, with the mode a new file
      // there gets, where the others who may write its folders could have replaced it
      // themselves, so that no member is stopped by whoever wrote last. Anywhere else, or
      // where this account may not replace it either, the open fails as it did.
      Platform::OpenedFile replaced = replaceUnwritable(found);
      if (replaced.error == 0) {
        LogHook::Write(Log::WARN, Log::Channel::DBG,
                       "%s may not be written where it lies: it was replaced by a new file made beside it",
                       shown.c_str());
        return replaced;
      }
      if (!Gone(replaced.error)) {
        return opened;
      }
      continue;  // gone meanwhile
    }
    if (opened.error != 0) return opened;
    Platform::FileAttributes held;
    const uint32_t checked = Platform::GetAttributesOfOpen(opened.file.Get(), held);
    if (checked == 0 && held.links <= 1) return opened;
    opened.file = Platform::OwnedFile();
    if (checked != 0) return {Platform::OwnedFile(), checked};
    if (round == kMostReplacements) return {Platform::OwnedFile(), Win32Error::AccessDenied};
  }
}

}  // namespace

PosixPatchFileSystem::PosixPatchFileSystem() = default;

PosixPatchFileSystem::PosixPatchFileSystem(Writes writes) : writes_(writes) {}

PosixPatchFileSystem::PosixPatchFileSystem(const std::string& installRoot)
    : tree_(installRoot.empty() ? std::string() : Paths::Normalize(installRoot)) {}

PosixPatchFileSystem::PosixPatchFileSystem(Platform::HeldFolder installRoot, Writes writes)
    : tree_(Paths::Normalize(installRoot.path), std::move(installRoot.folder)), writes_(writes) {}

std::optional<Failure> PosixPatchFileSystem::Refused(const std::string& normalized, bool temporary) {
  switch (writes_) {
    case Writes::kAnywhere:
      return std::nullopt;
    case Writes::kNowhere:
      return Failure(PatchErrors::AccessDenied, "Not writing {path}: this file system only reads", normalized);
    case Writes::kBeneathRoot:
      break;
  }
  std::vector<std::string> components;
  if (tree_.ComponentsBelowRoot(normalized, components)) return std::nullopt;
  int folder = Platform::kNoFile;
  const char* below = nullptr;
  if (Platform::SplitOpenFolderPath(normalized.c_str(), folder, below) == Platform::OpenFolderPathForm::kBelow &&
      HoldsOpenFolder(folder)) {
    return std::nullopt;
  }
  if (temporary) {
    MutexLock hold(mutex_);
    if (temporaries_.count(normalized) != 0) return std::nullopt;
  }
  return Failure(PatchErrors::AccessDenied, "Not writing {path}: it does not lie below {root}", normalized,
                 tree_.Root());
}

void PosixPatchFileSystem::WriteBelowOpenFolder(int folder) {
  Platform::OwnedFolder borrowed(folder);
  Platform::OwnedFolder second = borrowed.Duplicate();
  (void)borrowed.Release();  // the caller's
  // Where no second descriptor can be had, writes there are refused.
  if (second.IsOpen()) openFolders_.emplace_back(folder, std::move(second));
}

bool PosixPatchFileSystem::HoldsOpenFolder(int descriptor) {
  uint32_t error = 0;
  if (descriptor != Platform::kNoFile && tree_.RootFolder(error) == descriptor) return true;
  {
    MutexLock hold(mutex_);
    if (held_ != nullptr && held_->descriptor == descriptor) return true;
    for (const auto& [key, folder] : recent_) {
      if (folder->descriptor == descriptor) return true;
    }
  }
  for (const auto& [given, second] : openFolders_) {
    if (given != descriptor) continue;
    // The second descriptor keeps the folder's number: the same number is the same folder.
    Platform::FileIdentity now;
    Platform::FileIdentity kept;
    if (Platform::GetIdentityOfOpen(descriptor, now) == 0 && Platform::GetIdentityOfOpen(second.Get(), kept) == 0 &&
        now.device == kept.device && now.inode == kept.inode) {
      return true;
    }
  }
  return false;
}

std::optional<Failure> PosixPatchFileSystem::RefusedHandle(FileHandle handle) {
  if (writes_ == Writes::kAnywhere) return std::nullopt;
  {
    MutexLock hold(mutex_);
    if (writes_ == Writes::kBeneathRoot && writable_.count(handle) != 0) return std::nullopt;
  }
  return Failure(PatchErrors::AccessDenied, "Not changing the mode of a file this file system did not open for writing");
}

void PosixPatchFileSystem::KeepFolders() {
  MutexLock hold(mutex_);
  ++keepers_;
}

void PosixPatchFileSystem::ReleaseFolders() {
  Recent closing;  // closed once the mutex is free (declared before the lock)
  FolderRef closingHeld;
  MutexLock hold(mutex_);
  if (keepers_ == 0 || --keepers_ != 0) return;
  kept_.clear();
  closing.swap(recent_);
  closingHeld.swap(held_);
  heldKey_.clear();
  judged_.reset();
}

MaybeType<Failure, Platform::FileIdentity> PosixPatchFileSystem::HoldFolder(const std::string& path) {
  if (path.empty()) return EmptyPath();
  const std::string normalized = Paths::Normalize(path);
  std::vector<std::string> components;
  if (!ReachedThroughKeptFolders(normalized, components)) {
    return Failure(PatchErrors::InvalidArgument,
                   "The folder {path} is not held: folders are not kept, or it lies outside {root}", normalized,
                   tree_.Root());
  }
  FolderRef replaced;  // closed once the mutex is free
  {
    MutexLock hold(mutex_);
    replaced.swap(held_);
    heldKey_.clear();
  }
  // What was kept of the folder and below it was reached through its name.
  if (components.empty()) {
    ForgetAll();
  } else {
    Forget(normalized);
  }
  uint32_t error = 0;
  FolderRef folder = Reach(components, components.size(), error);
  Platform::FileIdentity identity;
  if (folder != nullptr) error = Platform::GetIdentityOfOpen(folder->descriptor, identity);
  identity.isMountRoot = false;
  identity.mountRootUnknown = false;
  if (error != 0) return FailureFromWin32Error(error, normalized).AddContext("Error opening folder {path}", normalized);
  // Held even where nothing may be written into it: nothing is written through it then.
  std::optional<Failure> refused;
  folder = JudgedHeld(folder, normalized, refused);
  const std::string key = KeyOf(components, components.size());
  {
    MutexLock hold(mutex_);
    if (keepers_ == 0) {
      return Failure(PatchErrors::InvalidArgument, "The folder {path} is not held: folders are no longer kept",
                     normalized);
    }
    auto found = kept_.find(key);
    if (found != kept_.end()) {
      replaced = std::move(found->second->second);
      recent_.erase(found->second);
      kept_.erase(found);
    }
    held_ = std::move(folder);
    heldKey_ = key;
  }
  if (refused) return std::move(*refused);
  return identity;
}

PosixPatchFileSystem::FolderRef PosixPatchFileSystem::JudgedHeld(const FolderRef& folder, const std::string& shown,
                                                                 std::optional<Failure>& refused) {
  std::shared_ptr<const Platform::OthersOnTheWay> judged;
  {
    MutexLock hold(mutex_);
    judged = judged_;
  }
  if (judged == nullptr) return folder;
  // From the file system's root down, as it is held.
  Judgment judgment;
  std::optional<Platform::WriteRefusal> refusal = Platform::JudgeWritesInto(
      folder->descriptor, *judged, [this](int made) { return Made(made); }, judgment.rights);
  if (refusal) {
    if (refusal->folder.empty() || refusal->folder == Platform::ShownPathOf(folder->descriptor)) {
      refusal->folder = shown;
    }
    refused = RefusalFailure(*refusal, shown);
    judgment.refusal = std::make_shared<const Platform::WriteRefusal>(std::move(*refusal));
  }
  // The same open folder, now with its verdict (a descriptor that cannot be had again
  // leaves nothing to reach through it).
  return std::make_shared<const Folder>(folder->owned.Duplicate(),
                                       std::make_shared<const Judgment>(std::move(judgment)));
}

MaybeType<Failure, void> PosixPatchFileSystem::JudgeWrites(const Platform::OthersOnTheWay& above) {
  FolderRef held;
  std::string key;
  {
    MutexLock hold(mutex_);
    if (keepers_ == 0) return Failure(PatchErrors::InvalidArgument, "Writes are judged only while folders are kept");
    judged_ = std::make_shared<const Platform::OthersOnTheWay>(above);
    firstRefusal_.reset();
    held = held_;
    key = heldKey_;
  }
  // What was kept was reached without a verdict.
  ForgetAll();
  if (held == nullptr) return Ok();
  // The held folder, never reached by its name again, is judged as it is held.
  std::optional<Failure> refused;
  FolderRef judged = JudgedHeld(held, Paths::Join(tree_.Root(), key), refused);
  {
    MutexLock hold(mutex_);
    if (held_ == held) held_.swap(judged);
  }
  if (refused) return std::move(*refused);
  return Ok();
}

std::optional<Failure> PosixPatchFileSystem::FirstWriteRefusal() {
  MutexLock hold(mutex_);
  return firstRefusal_;
}

std::optional<Failure> PosixPatchFileSystem::WriteRefusalInto(const std::string& path) {
  {
    MutexLock hold(mutex_);
    if (judged_ == nullptr) return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  std::vector<std::string> components;
  if (!ReachedThroughKeptFolders(Paths::Normalize(path), components)) return std::nullopt;
  // The folder reached as a write into it reaches it, with the verdict kept with it; where
  // it is not there, the deepest folder on the way that is, where it would be made.
  for (size_t count = components.size();; --count) {
    uint32_t error = 0;
    const FolderRef folder = Reach(components, count, error);
    if (folder != nullptr) return RefusedInto(*folder, components, count);
    if (!Gone(error) || count == 0) return std::nullopt;
  }
}

Failure PosixPatchFileSystem::RefusalFailure(const Platform::WriteRefusal& refusal, const std::string& into,
                                             bool kept) {
  // A folder of the install (one below the root) is made anew by the next run once it is
  // removed; what settles a refusal of the root, or of a folder above it, is not this
  // object's to tell.
  std::string root = tree_.Root();
  if (!root.empty() && root.back() != '/') root.push_back('/');
  RefusalAdvice advice;
  if (refusal.folder.size() > root.size() && refusal.folder.compare(0, root.size(), root) == 0) {
    advice.instead = advice.insteadAbove = "remove it";
  }
  Failure failure = WriteRefusalFailure(refusal, into, advice);
  failure.SetStringField(kRefusedFolderField, refusal.folder);
  MutexLock hold(mutex_);
  if (kept && !firstRefusal_) firstRefusal_ = failure;
  return failure;
}

std::optional<Failure> PosixPatchFileSystem::RefusedInto(const Folder& folder,
                                                         const std::vector<std::string>& components, size_t count) {
  if (!folder.judgment || folder.judgment->refusal == nullptr) return std::nullopt;
  return RefusalFailure(*folder.judgment->refusal, Paths::Join(tree_.Root(), KeyOf(components, count)));
}

PosixPatchFileSystem::FolderRef PosixPatchFileSystem::Entered(const FolderRef& parent, Platform::OwnedFolder opened,
                                                              const std::vector<std::string>& components,
                                                              size_t count) {
  std::shared_ptr<const Platform::OthersOnTheWay> judged;
  {
    MutexLock hold(mutex_);
    judged = judged_;
  }
  if (judged == nullptr || !parent->judgment) return std::make_shared<const Folder>(std::move(opened));
  // A folder that fails the rule fails it for everything below it.
  Judgment judgment;
  const uint32_t error = Platform::ReadAccessRights(opened.Get(), judgment.rights);
  const std::shared_ptr<const Platform::WriteRefusal>& above = parent->judgment->refusal;
  if (above != nullptr) {
    judgment.refusal = above;
  } else {
    Platform::WriteRefusal refusal;
    refusal.folder = Paths::Join(tree_.Root(), KeyOf(components, count));
    refusal.owner = judgment.rights.owner;
    refusal.group = judgment.rights.group;
    refusal.mode = judgment.rights.mode;
    refusal.error = error;
    if (error == 0) {
      const Platform::AccessRights& holder = parent->judgment->rights;
      refusal.who = judged->Into(holder).CouldHavePutButMayNotWrite(holder, judgment.rights);
    }
    if ((error != 0 || refusal.who.Any()) && !Made(opened.Get())) {
      judgment.refusal = std::make_shared<const Platform::WriteRefusal>(std::move(refusal));
    }
  }
  return std::make_shared<const Folder>(std::move(opened), std::make_shared<const Judgment>(std::move(judgment)));
}

void PosixPatchFileSystem::NoteMade(int folder) {
  Platform::FileIdentity identity;
  if (!Platform::OwnAndEmpty(folder) || Platform::GetIdentityOfOpen(folder, identity) != 0) return;
  MutexLock hold(mutex_);
  made_.push_back(identity);
}

bool PosixPatchFileSystem::Made(int folder) {
  {
    MutexLock hold(mutex_);
    if (made_.empty()) return false;
  }
  Platform::FileIdentity identity;
  if (Platform::GetIdentityOfOpen(folder, identity) != 0) return false;
  MutexLock hold(mutex_);
  return std::find(made_.begin(), made_.end(), identity) != made_.end();
}

std::optional<Failure> PosixPatchFileSystem::RefusedToMake(const std::string& path) {
  std::shared_ptr<const Platform::OthersOnTheWay> judged;
  {
    MutexLock hold(mutex_);
    judged = judged_;
  }
  if (judged == nullptr) return std::nullopt;
  const std::string parent = Paths::GetParentPath(path);
  const Platform::OpenedFolder folder = Platform::OpenTrustedFolder(parent);
  if (folder.error != 0) return std::nullopt;  // the making fails
  Platform::AccessRights rights;
  std::optional<Platform::WriteRefusal> refusal = Platform::JudgeWritesInto(
      folder.folder.Get(), *judged, [this](int made) { return Made(made); }, rights);
  if (!refusal) return std::nullopt;
  if (refusal->folder.empty() || refusal->folder == Platform::ShownPathOf(folder.folder.Get())) {
    refusal->folder = parent;
  }
  return RefusalFailure(*refusal, parent);
}

size_t PosixPatchFileSystem::KeptFolderCount() {
  MutexLock hold(mutex_);
  return recent_.size();
}

bool PosixPatchFileSystem::ThroughKeptFolders(const std::string& normalized,
                                              std::vector<std::string>& components) {
  {
    MutexLock hold(mutex_);
    if (keepers_ == 0) return false;
  }
  return tree_.ComponentsBelowRoot(normalized, components);
}

bool PosixPatchFileSystem::ReachedThroughKeptFolders(const std::string& normalized,
                                                     std::vector<std::string>& components) {
  if (ThroughKeptFolders(normalized, components)) return true;
  components.clear();
  MutexLock hold(mutex_);
  return keepers_ != 0 && !tree_.Root().empty() && normalized == tree_.Root();
}

PosixPatchFileSystem::FolderRef PosixPatchFileSystem::DeepestKept(const std::vector<std::string>& components,
                                                                  size_t count, size_t& depth) {
  // Mostly the folder itself is kept: its key first, then each shorter one.
  std::string key = KeyOf(components, count);
  MutexLock hold(mutex_);
  for (size_t k = count;; --k) {
    // Below the held folder nothing is reached through its name.
    if (held_ != nullptr && key == heldKey_) {
      depth = k;
      return held_;
    }
    auto found = kept_.find(key);
    if (found != kept_.end()) {
      recent_.splice(recent_.begin(), recent_, found->second);
      depth = k;
      return found->second->second;
    }
    if (k == 0) break;
    key.resize(k == 1 ? 0 : key.size() - components[k - 1].size() - 1);
  }
  depth = 0;
  return nullptr;
}

void PosixPatchFileSystem::Keep(const std::string& key, const FolderRef& folder) {
  std::vector<FolderRef> closing;  // closed once the mutex is free
  MutexLock hold(mutex_);
  if (keepers_ == 0) return;  // the run ended meanwhile
  if (held_ != nullptr && key == heldKey_) return;  // reached through its name before it was held
  auto found = kept_.find(key);
  if (found != kept_.end()) {
    closing.push_back(std::move(found->second->second));
    recent_.erase(found->second);
    kept_.erase(found);
  }
  recent_.emplace_front(key, folder);
  kept_.emplace(key, recent_.begin());
  while (recent_.size() > kKeptFolders) {
    kept_.erase(recent_.back().first);
    closing.push_back(std::move(recent_.back().second));
    recent_.pop_back();
  }
}

void PosixPatchFileSystem::Forget(const std::string& normalized) {
  {
    MutexLock hold(mutex_);
    if (recent_.empty()) return;
  }
  std::vector<std::string> components;
  if (!tree_.ComponentsBelowRoot(normalized, components)) {
    // The root, a folder above it, or a path elsewhere.
    std::string root = tree_.Root();
    if (!root.empty() && root.back() != '/') root.push_back('/');
    std::string folder = normalized;
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    if (!root.empty() && root.compare(0, folder.size(), folder) == 0) ForgetAll();
    return;
  }
  const std::string key = KeyOf(components, components.size());
  std::vector<FolderRef> closing;  // closed once the mutex is free
  MutexLock hold(mutex_);
  for (auto it = recent_.begin(); it != recent_.end();) {
    const std::string& kept = it->first;
    if (kept.compare(0, key.size(), key) == 0 && (kept.size() == key.size() || kept[key.size()] == '/')) {
      kept_.erase(kept);
      closing.push_back(std::move(it->second));
      it = recent_.erase(it);
    } else {
      ++it;
    }
  }
}

void PosixPatchFileSystem::ForgetAll() {
  Recent closing;  // closed once the mutex is free
  MutexLock hold(mutex_);
  kept_.clear();
  closing.swap(recent_);
}

PosixPatchFileSystem::FolderRef PosixPatchFileSystem::Reach(const std::vector<std::string>& components, size_t count,
                                                            uint32_t& error) {
  for (int round = 0;; ++round) {
    error = 0;
    size_t depth = 0;
    FolderRef current = DeepestKept(components, count, depth);
    const bool kept = current != nullptr;
    if (!kept) {
      Platform::OpenedFolder root = tree_.DuplicateRoot();
      if (root.error != 0) {
        error = root.error;
        return nullptr;
      }
      current = std::make_shared<const Folder>(std::move(root.folder));
      Keep(std::string(), current);
    }
    bool again = false;
    if (depth < count && current->judgment) {
      // One folder at a time, each judged by the write rule from the one that holds it.
      const FolderRef start = current;
      for (size_t k = depth; k < count; ++k) {
        Platform::OpenedFolder next = Platform::ResolveFolder(current->descriptor, components[k]);
        if (next.error != 0) {
          // As below.
          again = round == 0 && kept && Gone(next.error) && Platform::FolderRemoved(start->descriptor);
          error = next.error;
          break;
        }
        current = Entered(current, std::move(next.folder), components, k + 1);
        Keep(KeyOf(components, k + 1), current);
      }
    } else if (depth < count) {
      // The rest of the way in one step, through the resolver.
      std::string rest = components[depth];
      for (size_t k = depth + 1; k < count; ++k) rest += "/" + components[k];
      Platform::OpenedFolder next = Platform::ResolveFolder(current->descriptor, rest);
      if (next.error != 0) {
        // A kept folder removed since (by someone else: the run's own removals are
        // forgotten as they happen), perhaps with folders above it: every kept folder is
        // suspect, and the path is reached afresh from the root.
        again = round == 0 && kept && Gone(next.error) && Platform::FolderRemoved(current->descriptor);
        error = next.error;
      } else {
        current = std::make_shared<const Folder>(std::move(next.folder));
        Keep(KeyOf(components, count), current);
      }
    }
    if (error == 0) return current;
    if (!again) return nullptr;
    ForgetAll();
  }
}

template <typename Act>
uint32_t PosixPatchFileSystem::InKeptFolder(const std::vector<std::string>& components, bool creates,
                                            const Act& act, std::optional<Failure>* refused) {
  for (int round = 0;; ++round) {
    uint32_t error = 0;
    const FolderRef folder = Reach(components, components.size() - 1, error);
    if (folder == nullptr) return error;
    if (refused != nullptr && (*refused = RefusedInto(*folder, components, components.size() - 1))) {
      return Win32Error::AccessDenied;
    }
    const uint32_t result = act(folder->descriptor, components.back());
    if (!creates || round != 0 || !Gone(result) || !Platform::FolderRemoved(folder->descriptor)) {
      return result;
    }
    // Removed since it was kept, as in Reach.
    ForgetAll();
  }
}

int PosixPatchFileSystem::HeldRootAt(const std::string& normalized) const {
  if (tree_.Root().empty() || normalized != tree_.Root()) return Platform::kNoFile;
  uint32_t error = 0;
  return tree_.RootFolder(error);
}

MaybeType<Failure, FileHandle> PosixPatchFileSystem::Open(const std::string& path, bool write) {
  if (path.empty()) return EmptyPath();
  const std::string normalized = Paths::Normalize(path);
  if (write) {
    if (std::optional<Failure> refused = Refused(normalized, true)) return std::move(*refused);
  }
  std::vector<std::string> components;
  Platform::OpenedFile opened;
  std::optional<Failure> refused;
  const auto OpenIn = [&](int folder, const std::string& name) {
    // Judged as a removal is, from the held folder for a path below it, else from the root
    // (in the folder that judgment reaches, where the copy is made and renamed), else in
    // the folder it lies in; the accounts that could have written the run's record count
    // on the way, as in every removal of the run.
    const UnwritableReplacer replaceUnwritable = [&](const Platform::FileAttributes& found) -> Platform::OpenedFile {
      std::string top = tree_.Root();
      std::shared_ptr<const Platform::OthersOnTheWay> above;
      {
        MutexLock hold(mutex_);
        if (held_ != nullptr && !heldKey_.empty()) top = Paths::Join(tree_.Root(), heldKey_);
        above = judged_;
      }
      const bool belowTop = !top.empty() && normalized.size() > top.size() &&
                            normalized.compare(0, top.size(), top) == 0 &&
                            (top.back() == '/' || normalized[top.size()] == '/');
      MaybeType<Failure, Platform::JudgedEntry> judged =
          !belowTop ? MaybeType<Failure, Platform::JudgedEntry>(Platform::JudgeRemoval(folder, name))
                    : JudgeBelow(top, normalized, above != nullptr ? *above : Platform::OthersOnTheWay());
      if (judged.Failed()) return {Platform::OwnedFile(), Win32Error::AccessDenied};
      const Platform::JudgedEntry& entry = judged.GetValue();
      if (entry.error != 0) return {Platform::OwnedFile(), entry.error};
      // The folder the copy would be renamed in, reached anew, may be one the write rule
      // refuses (another one exchanged for it meanwhile).
      if (entry.refusal) {
        refused = RefusalFailure(*entry.refusal, Paths::GetParentPath(normalized));
        return {Platform::OwnedFile(), Win32Error::AccessDenied};
      }
      if (!entry.othersCould || entry.isFolder) {
        LogHook::Write(Log::WARN, Log::Channel::DBG,
                       "%s may not be written where it lies, and is not replaced: the other accounts who may write "
                       "a folder on its way could not have replaced it themselves",
                       normalized.c_str());
        return {Platform::OwnedFile(), Win32Error::AccessDenied};
      }
      return ReplaceAsNewBeside(entry.folder.Get(), entry.name, found);
    };
    opened = write ? OpenForWritingByOneName(folder, name, normalized, replaceUnwritable)
                   : Platform::OpenForReadingIn(folder, name);
    return opened.error;
  };
  if (ThroughKeptFolders(normalized, components)) {
    opened.error = InKeptFolder(components, write, OpenIn, write ? &refused : nullptr);
  } else if (write) {
    std::string name;
    const Platform::OpenedFolder parent = tree_.OpenParent(normalized, name);
    opened.error = parent.error != 0 ? parent.error : OpenIn(parent.folder.Get(), name);
  } else {
    opened = tree_.OpenForReading(normalized);
  }
  if (refused) return std::move(*refused);
  if (opened.error != 0) return FailureFromWin32Error(opened.error, normalized);
  const FileHandle handle = opened.file.Release();  // the caller's, until it closes it
  if (write && writes_ != Writes::kAnywhere) {
    MutexLock hold(mutex_);
    writable_.insert(handle);
  }
  return handle;
}

MaybeType<Failure, FileHandle> PosixPatchFileSystem::OpenForReading(const std::string& path) {
  return Open(path, false);
}

MaybeType<Failure, FileHandle> PosixPatchFileSystem::OpenForWriting(const std::string& path) {
  return Open(path, true);
}

MaybeType<Failure, PatchFileSystem::TemporaryFile> PosixPatchFileSystem::CreateTemporaryFile(
    const std::string& directory) {
  std::string folder = Paths::Normalize(directory);
  if (writes_ == Writes::kNowhere) return *Refused(folder, false);
  if (folder.empty()) {
    folder = Paths::Normalize(Paths::GetTempFolder());
  } else if (folder != tree_.Root()) {
    if (std::optional<Failure> refused = Refused(folder, false)) return std::move(*refused);
  }
  MaybeType<Failure, void> created = MakeDirectories(folder);
  if (created.Failed()) {
    return created.TakeFailure().AddContext("Error creating directory for temporary file");
  }
  TemporaryFile file;
  Platform::OpenedFile opened;
  std::vector<std::string> components;
  if (ReachedThroughKeptFolders(folder, components)) {
    // Made in the very folder the run writes its files in.
    const FolderRef reached = Reach(components, components.size(), opened.error);
    if (reached != nullptr) {
      if (std::optional<Failure> refused = RefusedInto(*reached, components, components.size())) {
        return std::move(*refused);
      }
      std::string name;
      opened = Platform::CreateUniqueFileIn(reached->descriptor, "tmp", name);
      file.path = folder + "/" + name;
    }
  } else if (const int root = HeldRootAt(folder); root != Platform::kNoFile) {
    std::string name;
    opened = Platform::CreateUniqueFileIn(root, "tmp", name);
    file.path = folder + "/" + name;
  } else {
    opened = tree_.CreateUniqueFile(folder, "tmp", file.path);
  }
  if (opened.error != 0) return FailureFromWin32Error(opened.error, folder);
  file.handle = opened.file.Release();  // the caller's, until it closes it
  file.path = Paths::Normalize(file.path);
  if (writes_ != Writes::kAnywhere) {
    MutexLock hold(mutex_);
    temporaries_.insert(file.path);
    writable_.insert(file.handle);
  }
  return file;
}

template <bool kWrite>
MaybeType<Failure, void> PosixPatchFileSystem::Transfer(FileHandle handle, uint64_t offset,
                                                        char* data, uint64_t size) {
  if (handle < 0) return InvalidHandle();
  if (data == nullptr && size != 0) {
    return Failure(PatchErrors::InvalidArgument, "Argument data can't be null");
  }
  if (size > std::numeric_limits<uint64_t>::max() - offset) {
    return Failure(PatchErrors::InvalidArgument, "Invalid size");
  }
  uint64_t done = 0;
  while (done < size) {
    const uint64_t portion = std::min(size - done, singleTransferLimit_);
    const uint64_t portionOffset = offset + done;
    const Platform::Transferred moved =
        kWrite ? Platform::WriteAt(handle, portionOffset, data + done, portion)
               : Platform::ReadAt(handle, portionOffset, data + done, portion);
    if (moved.error != 0) {
      return FailureFromWin32Error(moved.error, std::string())
          .AddContext(kWrite ? "Error writing {size} bytes at offset {offset}"
                             : "Error reading {size} bytes at offset {offset}",
                      static_cast<uint32_t>(portion), portionOffset);
    }
    if (moved.bytes == 0) {
      // The end of the file on a read; a device that takes nothing more on a write.
      if (kWrite) {
        return Failure(PatchErrors::NoDiskSpace,
                       "Could only write {actual} out of {expected} bytes", done, size);
      }
      return Failure(PatchErrors::CorruptData,
                     "Could only read {actual} out of {expected} bytes", done, size);
    }
    done += moved.bytes;
  }
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::Read(FileHandle handle, uint64_t offset, void* data,
                                                    uint64_t size) {
  return Transfer<false>(handle, offset, static_cast<char*>(data), size);
}

MaybeType<Failure, void> PosixPatchFileSystem::Write(FileHandle handle, uint64_t offset,
                                                     const void* data, uint64_t size) {
  // The write path only reads from the buffer.
  return Transfer<true>(handle, offset, const_cast<char*>(static_cast<const char*>(data)), size);
}

MaybeType<Failure, void> PosixPatchFileSystem::Resize(FileHandle handle, uint64_t size) {
  if (handle < 0) return InvalidHandle();
  const uint32_t error = Platform::SetFileSize(handle, size);
  if (error != 0) {
    return FailureFromWin32Error(error, std::string()).AddContext("Error setting end of file");
  }
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::SetPermissions(FileHandle handle,
                                                              uint32_t permissions) {
  if (handle < 0) return InvalidHandle();
  if (std::optional<Failure> refused = RefusedHandle(handle)) return std::move(*refused);
  const uint32_t error =
      Platform::SetExecutable(handle, (permissions & kPermissionExecutable) != 0);
  if (error != 0) {
    return FailureFromWin32Error(error, std::string()).AddContext("Error setting permissions");
  }
  return Ok();
}

std::optional<uint32_t> PosixPatchFileSystem::NewFileBitsOf(const Folder& folder) {
  MutexLock hold(folder.newFileBitsMutex);
  if (!folder.newFileBits.has_value()) folder.newFileBits = Platform::NewFileBitsIn(folder.descriptor);
  return *folder.newFileBits;
}

std::optional<uint32_t> PosixPatchFileSystem::NewFileBitsOf(int folder) {
  Platform::FileIdentity identity;
  if (Platform::GetIdentityOfOpen(folder, identity) != 0) return Platform::NewFileBitsIn(folder);
  const std::pair<uint64_t, uint64_t> key(identity.device, identity.inode);
  {
    MutexLock hold(newFileBitsMutex_);
    // A folder made anew at a removed one's number is another folder (birth time,
    // generation): its bits are told again.
    if (const auto known = newFileBits_.find(key); known != newFileBits_.end() && known->second.first == identity) {
      return known->second.second;
    }
  }
  // Told outside the lock: two threads that meet a new folder at once both find the same.
  const std::optional<uint32_t> bits = Platform::NewFileBitsIn(folder);
  MutexLock hold(newFileBitsMutex_);
  newFileBits_.insert_or_assign(key, std::make_pair(identity, bits));
  return bits;
}

MaybeType<Failure, void> PosixPatchFileSystem::SetPermissionsAsNew(const std::string& path, uint32_t permissions) {
  if (path.empty()) return EmptyPath();
  const std::string normalized = Paths::Normalize(path);
  if (std::optional<Failure> refused = Refused(normalized, true)) return std::move(*refused);
  const bool executable = (permissions & kPermissionExecutable) != 0;
  std::vector<std::string> components;
  uint32_t error = 0;
  if (ThroughKeptFolders(normalized, components)) {
    // (InKeptFolder without a retry: this makes nothing.)
    const FolderRef folder = Reach(components, components.size() - 1, error);
    if (folder != nullptr) {
      if (std::optional<Failure> refused = RefusedInto(*folder, components, components.size() - 1)) {
        return std::move(*refused);
      }
      error = Platform::SetNewFileModeIn(folder->descriptor, components.back(), executable, NewFileBitsOf(*folder));
    }
  } else {
    std::string name;
    const Platform::OpenedFolder parent = tree_.OpenParent(normalized, name);
    error = parent.error != 0 ? parent.error
                              : Platform::SetNewFileModeIn(parent.folder.Get(), name, executable,
                                                           NewFileBitsOf(parent.folder.Get()));
  }
  if (error != 0) return FailureFromWin32Error(error, normalized).AddContext("Error setting permissions");
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::TakePermissions(FileHandle handle, const std::string& model) {
  if (handle < 0) return InvalidHandle();
  if (model.empty()) return EmptyPath();
  if (std::optional<Failure> refused = RefusedHandle(handle)) return std::move(*refused);
  Platform::FileAttributes attributes;
  const uint32_t looked = tree_.GetAttributes(Paths::Normalize(model), attributes);
  if (looked != 0 && looked != Win32Error::FileNotFound && looked != Win32Error::PathNotFound) {
    return FailureFromWin32Error(looked, model).AddContext("Error reading the permissions of {path}", model);
  }
  const std::optional<uint32_t> bits =
      looked == 0 && attributes.isRegularFile ? std::optional<uint32_t>(attributes.mode) : std::nullopt;
  const uint32_t error = Platform::SetPermissionBits(handle, bits);
  if (error != 0) return FailureFromWin32Error(error, std::string()).AddContext("Error setting permissions");
  return Ok();
}

void PosixPatchFileSystem::Close(FileHandle handle) {
  if (writes_ != Writes::kAnywhere) {
    MutexLock hold(mutex_);
    writable_.erase(handle);
  }
  Platform::OwnedFile closed(handle);  // taken back from the caller, closed here
}

MaybeType<Failure, void> PosixPatchFileSystem::Sync(FileHandle handle) {
  if (handle < 0) return InvalidHandle();
  const uint32_t error = Platform::SyncFile(handle);
  if (error != 0) return FailureFromWin32Error(error, std::string()).AddContext("Error flushing file");
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::SyncVolume(const std::string& path) {
  if (path.empty()) return EmptyPath();
  const std::string normalized = Paths::Normalize(path);
  // Below the root nothing lies on another file system: the root's is theirs.
  std::vector<std::string> components;
  const Platform::OpenedFolder folder =
      !tree_.Root().empty() && (normalized == tree_.Root() || tree_.ComponentsBelowRoot(normalized, components))
          ? tree_.DuplicateRoot()
          : Platform::OpenTrustedFolder(normalized);
  const uint32_t error = folder.error != 0 ? folder.error : Platform::SyncFileSystemOf(folder.folder.Get());
  if (error != 0) {
    return FailureFromWin32Error(error, normalized).AddContext("Error flushing the volume of {path}", normalized);
  }
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::Rename(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return EmptyPath();
  const std::string source = Paths::Normalize(from);
  const std::string target = Paths::Normalize(to);
  if (std::optional<Failure> refused = Refused(source, true)) return std::move(*refused);
  if (std::optional<Failure> refused = Refused(target, false)) return std::move(*refused);
  std::vector<std::string> fromComponents;
  std::vector<std::string> toComponents;
  std::optional<Failure> refused;
  const uint32_t error = ThroughKeptFolders(source, fromComponents) && ThroughKeptFolders(target, toComponents)
                             ? RenameInKeptFolders(fromComponents, toComponents, refused)
                             : tree_.Rename(source, target);
  if (refused) return std::move(*refused);
  Forget(source);
  Forget(target);
  if (error == 0 && writes_ != Writes::kAnywhere) {
    MutexLock hold(mutex_);
    temporaries_.erase(source);
  }
  if (error != 0) {
    return FailureFromWin32Error(error, target).AddContext("Error renaming {from} to {to}", source, target);
  }
  return Ok();
}

uint32_t PosixPatchFileSystem::RenameInKeptFolders(const std::vector<std::string>& from,
                                                   const std::vector<std::string>& to,
                                                   std::optional<Failure>& refused) {
  for (int round = 0;; ++round) {
    uint32_t error = 0;
    const FolderRef source = Reach(from, from.size() - 1, error);
    if (source == nullptr) return error;
    const FolderRef target = Reach(to, to.size() - 1, error);
    if (target == nullptr) return error;
    if ((refused = RefusedInto(*source, from, from.size() - 1)) || (refused = RefusedInto(*target, to, to.size() - 1))) {
      return Win32Error::AccessDenied;
    }
    const uint32_t result =
        Platform::RenameIn(source->descriptor, from.back(), target->descriptor, to.back());
    if (round != 0 || !Gone(result) ||
        !(Platform::FolderRemoved(source->descriptor) ||
          Platform::FolderRemoved(target->descriptor))) {
      return result;
    }
    // Removed since they were kept, as in Reach.
    ForgetAll();
  }
}

MaybeType<Failure, void> PosixPatchFileSystem::Delete(const std::string& path) {
  if (path.empty()) return EmptyPath();
  const std::string normalized = Paths::Normalize(path);
  if (std::optional<Failure> refused = Refused(normalized, true)) return std::move(*refused);
  std::vector<std::string> components;
  std::optional<Failure> refused;
  const uint32_t error = ThroughKeptFolders(normalized, components)
                             ? InKeptFolder(components, false, &Platform::RemoveIn, &refused)
                             : tree_.Remove(normalized);
  if (refused) return std::move(*refused);
  // A folder removed is forgotten with what is kept below it (nothing else changed when
  // nothing was there).
  if (error == 0) Forget(normalized);
  if (error == 0 && writes_ != Writes::kAnywhere) {
    MutexLock hold(mutex_);
    temporaries_.erase(normalized);
  }
  if (error == Win32Error::FileNotFound || error == Win32Error::PathNotFound) return Ok();
  if (error != 0) return FailureFromWin32Error(error, normalized);
  return Ok();
}

MaybeType<Failure, FileStatus> PosixPatchFileSystem::GetStatus(const std::string& path) {
  if (path.empty()) return EmptyPath();
  const std::string normalized = Paths::Normalize(path);
  Platform::FileAttributes attributes;
  std::vector<std::string> components;
  const int root = HeldRootAt(normalized);
  const uint32_t error =
      root != Platform::kNoFile ? Platform::GetAttributesOfOpen(root, attributes)
      : ThroughKeptFolders(normalized, components)
          ? InKeptFolder(components, false,
                         [&](int folder, const std::string& name) {
                           return Platform::GetAttributesIn(folder, name, attributes);
                         })
          : tree_.GetAttributes(normalized, attributes);
  if (error != 0) return FailureFromWin32Error(error, normalized);
  return StatusOf(attributes);
}

MaybeType<Failure, Platform::FileIdentity> PosixPatchFileSystem::GetIdentity(const std::string& path) {
  if (path.empty()) return EmptyPath();
  const std::string normalized = Paths::Normalize(path);
  std::vector<std::string> components;
  Platform::FileIdentity identity;
  const int root = HeldRootAt(normalized);
  const uint32_t error = root != Platform::kNoFile ? Platform::GetIdentityOfOpen(root, identity)
                         : tree_.ComponentsBelowRoot(normalized, components)
                             ? tree_.GetIdentity(normalized, identity)
                             : Platform::GetResolvedIdentity(normalized, identity);
  if (error != 0) return FailureFromWin32Error(error, normalized);
  identity.isMountRoot = false;
  identity.mountRootUnknown = false;
  return identity;
}

MaybeType<Failure, Platform::JudgedEntry> PosixPatchFileSystem::JudgeBelow(const std::string& folder,
                                                                           const std::string& normalized,
                                                                           const Platform::OthersOnTheWay& above) {
  const std::string top = Paths::Normalize(folder);
  if (top.empty() || normalized.size() <= top.size() || normalized.compare(0, top.size(), top) != 0 ||
      (top.back() != '/' && normalized[top.size()] != '/')) {
    return Failure(PatchErrors::InvalidArgument, "{path} does not lie below {folder}", normalized, top);
  }
  if (std::optional<Failure> refused = Refused(normalized, false)) return std::move(*refused);
  const std::string relative = normalized.substr(top.size() + (top.back() == '/' ? 0 : 1));
  // The folder as a listing of it reaches it: kept, held, or through the tree.
  std::vector<std::string> components;
  uint32_t error = 0;
  FolderRef reached;
  Platform::OpenedFolder opened{Platform::OwnedFolder(), 0};
  int descriptor = Platform::kNoFile;
  if (ReachedThroughKeptFolders(top, components)) {
    reached = Reach(components, components.size(), error);
    if (reached != nullptr) descriptor = reached->descriptor;
  } else if (const int held = HeldRootAt(top); held != Platform::kNoFile) {
    descriptor = held;
  } else {
    std::string name;
    const Platform::OpenedFolder parent = tree_.OpenParent(top, name);
    opened = parent.error != 0 ? Platform::OpenedFolder{Platform::OwnedFolder(), parent.error}
                               : Platform::OpenFolderIn(parent.folder.Get(), name);
    error = opened.error;
    descriptor = opened.folder.Get();
  }
  if (descriptor == Platform::kNoFile) {
    return FailureFromWin32Error(error, top).AddContext("Error opening folder {path}", top);
  }
  // While writes are judged, the folders on the way are judged as the kept ones are.
  std::shared_ptr<const Platform::OthersOnTheWay> writesAbove;
  {
    MutexLock hold(mutex_);
    writesAbove = judged_;
  }
  const std::function<bool(int)> made = [this](int opened) { return Made(opened); };
  const Platform::WriteJudging writes{writesAbove != nullptr ? *writesAbove : above, made};
  Platform::JudgedEntry judged =
      Platform::JudgeRemoval(descriptor, relative, above, 128, writesAbove != nullptr ? &writes : nullptr);
  // A folder the write rule refuses fails it for everything below it.
  if (reached != nullptr && reached->judgment && reached->judgment->refusal != nullptr) {
    judged.refusal = *reached->judgment->refusal;
  }
  return judged;
}

MaybeType<Failure, bool> PosixPatchFileSystem::RemoveWhereOthersCould(const std::string& folder,
                                                                      const std::string& path,
                                                                      const Platform::OthersOnTheWay& above) {
  const std::string normalized = Paths::Normalize(path);
  // Mostly nothing stands there (the name of a new file, cleared before it is written):
  // asked first in the kept folder that a write of it goes through.
  std::vector<std::string> components;
  if (ThroughKeptFolders(normalized, components)) {
    Platform::FileAttributes attributes;
    const uint32_t looked = InKeptFolder(components, false, [&](int in, const std::string& name) {
      return Platform::GetAttributesIn(in, name, attributes);
    });
    if (Gone(looked)) return true;
  }
  MaybeType<Failure, Platform::JudgedEntry> found = JudgeBelow(folder, normalized, above);
  if (found.Failed()) return found.TakeFailure();
  const Platform::JudgedEntry& judged = found.GetValue();
  // What cannot be looked at (a folder this account may not read, a link or a mount point
  // on the way) stays by the rule; any other error (a disk that fails) is the failure met.
  if (judged.error != 0 && !Gone(judged.error) && judged.error != Win32Error::AccessDenied) {
    return FailureFromWin32Error(judged.error, normalized).AddContext("Error looking at {path}", normalized);
  }
  if (judged.error != 0) return Gone(judged.error);
  // Nothing changes in a folder the write rule refuses: what stands there stays.
  if (judged.refusal) return RefusalFailure(*judged.refusal, Paths::GetParentPath(normalized), false);
  if (!judged.othersCould) return false;
  const Platform::RemovalResult removed = Platform::RemoveJudged(judged);
  // A folder removed is forgotten with what is kept below it.
  if (removed.error == 0 && !removed.replaced) Forget(normalized);
  if (Gone(removed.error)) return true;
  if (removed.error != 0) return FailureFromWin32Error(removed.error, normalized);
  return !removed.replaced;
}

MaybeType<Failure, bool> PosixPatchFileSystem::ReplaceWhereOthersCould(const std::string& folder,
                                                                       const std::string& from,
                                                                       const std::string& path,
                                                                       const Platform::OthersOnTheWay& above) {
  const std::string source = Paths::Normalize(from);
  const std::string normalized = Paths::Normalize(path);
  if (Paths::GetParentPath(source) != Paths::GetParentPath(normalized)) {
    return Failure(PatchErrors::InvalidArgument, "{from} does not lie beside {path}", source, normalized);
  }
  if (std::optional<Failure> refused = Refused(source, true)) return std::move(*refused);
  MaybeType<Failure, Platform::JudgedEntry> found = JudgeBelow(folder, normalized, above);
  if (found.Failed()) return found.TakeFailure();
  const Platform::JudgedEntry& judged = found.GetValue();
  if (judged.error == 0 && judged.refusal) return RefusalFailure(*judged.refusal, Paths::GetParentPath(normalized));
  if (judged.error != 0 || !judged.othersCould || judged.isFolder) {
    if (judged.error != 0 && !Gone(judged.error)) {
      return FailureFromWin32Error(judged.error, normalized).AddContext("Error looking at {path}", normalized);
    }
    return false;
  }
  const uint32_t error = Platform::ReplaceJudged(judged, Paths::GetFileName(source));
  Forget(source);
  Forget(normalized);
  if (error == 0 && writes_ != Writes::kAnywhere) {
    MutexLock hold(mutex_);
    temporaries_.erase(source);
  }
  if (Gone(error)) {
    // Made in the folder the run writes through, renamed in the one the name leads to now.
    return FailureFromWin32Error(error, source)
        .AddContext("Error renaming {from} to {to}: the folder at {folder} is no longer the one {from} was made in",
                    source, normalized, Paths::GetParentPath(normalized));
  }
  if (error != 0) {
    return FailureFromWin32Error(error, normalized).AddContext("Error renaming {from} to {to}", source, normalized);
  }
  return true;
}

MaybeType<Failure, bool> PosixPatchFileSystem::HeldFolderWritableBy(const Platform::AccessRights& written) {
  FolderRef held;
  {
    MutexLock hold(mutex_);
    held = held_;
  }
  if (held == nullptr) return Failure(PatchErrors::InvalidArgument, "No folder is held");
  return Platform::MayWriteFolder(written, held->descriptor);
}

MaybeType<Failure, void> PosixPatchFileSystem::ListDirectory(const std::string& directory,
                                                             const ListCallback& callback,
                                                             bool recursive) {
  return ListDirectoryPastUnread(directory, callback, recursive, nullptr);
}

MaybeType<Failure, void> PosixPatchFileSystem::ListDirectoryPastUnread(const std::string& directory,
                                                                       const ListCallback& callback, bool recursive,
                                                                       const UnreadCallback& unread) {
  const std::string root = Paths::Normalize(directory);
  // A path below the root, relative to it.
  const auto relative = [&root](const std::string& full) {
    size_t start = root.size();
    if (start < full.size() && full[start] == '/') ++start;
    return full.substr(start);
  };
  // The folders still to list, each with what its entry in the folder that holds it showed
  // (none for the root).
  struct Pending {
    std::string path;
    std::optional<Platform::FileAttributes> attributes;
  };
  std::vector<Pending> pending;
  pending.push_back({root, std::nullopt});
  std::vector<Platform::FolderEntry> entries;
  std::vector<std::string> components;
  // At and below the tree's root, a folder of another file system, or one where a folder
  // is mounted again, is left out with all it holds: what the run lists there it could
  // remove, and nothing mounted in an install is the install's. So is a folder of which
  // the system does not tell whether it is a mount point.
  std::optional<uint64_t> device;
  if (!tree_.Root().empty() && (root == tree_.Root() || tree_.ComponentsBelowRoot(root, components))) {
    const Platform::OpenedFolder top = tree_.DuplicateRoot();
    Platform::FileIdentity identity;
    if (top.error == 0 && Platform::GetIdentityOfOpen(top.folder.Get(), identity) == 0) device = identity.device;
  }
  while (!pending.empty()) {
    const Pending next = std::move(pending.back());
    pending.pop_back();
    const std::string& folder = next.path;
    uint32_t error = 0;
    // The folder listed, where it is open: its entries are looked at through it.
    FolderRef reached;
    int listing = Platform::kNoFile;
    if (ReachedThroughKeptFolders(folder, components)) {
      reached = Reach(components, components.size(), error);
      if (reached != nullptr) error = Platform::ListIn(listing = reached->descriptor, entries);
    } else if (const int held = HeldRootAt(folder); held != Platform::kNoFile) {
      error = Platform::ListIn(listing = held, entries);
    } else {
      error = tree_.List(folder, entries);
    }
    if (error == Win32Error::AccessDenied && unread && next.attributes) {
      // A folder below the root that this account may not read stops nothing else: it is
      // named, and what it holds is left out.
      UnreadFolder skipped{relative(folder), folder + " is " + Whose(*next.attributes) +
                                                 ", and this account may not read it"};
      MaybeType<Failure, void> handled = unread(skipped);
      if (handled.Failed()) return handled;
      continue;
    }
    if (error != 0) {
      return FailureFromWin32Error(error, folder)
          .AddContext("Error listing files in directory {directory}", folder);
    }
    for (Platform::FolderEntry& listed : entries) {
      std::string full = folder;
      if (full.empty() || full.back() != '/') full.push_back('/');
      full += listed.name;
      DirectoryEntry entry;
      entry.path = relative(full);
      entry.status = StatusOf(listed.attributes);
      if (device && entry.status.isDirectory) {
        std::optional<bool> mounted = false;
        if (listing != Platform::kNoFile) {
          mounted = Platform::IsMountedAt(listing, listed.name, *device);
        } else if (Platform::FileIdentity identity; tree_.GetIdentity(full, identity) == 0) {
          mounted = identity.device != *device || identity.isMountRoot;
          if (!*mounted && identity.mountRootUnknown) mounted.reset();
        }
        if (mounted.value_or(false)) {
          LogHook::Write(Log::WARN, Log::Channel::DBG, "Leaving %s alone: a file system is mounted there", full.c_str());
          continue;
        }
        if (!mounted) {
          LogHook::Write(Log::WARN, Log::Channel::DBG,
                         "Leaving %s alone: the system does not tell whether a file system is mounted there",
                         full.c_str());
          continue;
        }
      }
      const bool enter = recursive && entry.status.isDirectory;
      MaybeType<Failure, void> handled = callback(entry);
      if (handled.Failed()) return handled;
      if (enter) pending.push_back({std::move(full), listed.attributes});
    }
  }
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::CreateDirectories(const std::string& path) {
  const std::string normalized = Paths::Normalize(path);
  // The root, held, stands where it stands: there is nothing to make.
  if (writes_ != Writes::kBeneathRoot || normalized != tree_.Root()) {
    if (std::optional<Failure> refused = Refused(normalized, false)) return std::move(*refused);
  }
  return MakeDirectories(normalized);
}

MaybeType<Failure, void> PosixPatchFileSystem::MakeDirectories(const std::string& normalized) {
  std::vector<std::string> below;
  if (ThroughKeptFolders(normalized, below)) return MakeKeptFolders(normalized, below);
  MaybeType<Failure, FileStatus> status = GetStatus(normalized);
  if (status.Succeeded() && !status->isDirectory && status->symlinkTarget.empty()) {
    return Failure("Path {path} is a file", normalized);
  }
  if (status.Succeeded() && status->isDirectory) return Ok();
  // Every level is created and "already there" accepted, rather than each tested first.
  std::vector<std::string> components;
  std::string current = normalized;
  if (!Paths::IsRoot(current)) {
    for (;;) {
      components.push_back(Paths::GetFileName(current));
      current = Paths::GetParentPath(current);
      if (current.empty() || Paths::IsRoot(current)) break;
    }
  }
  // The folders that hold the root are made, while writes are judged, only where the write
  // rule allows; each made there is this object's own.
  std::string root = tree_.Root();
  if (!root.empty() && root.back() != '/') root.push_back('/');
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    current = Paths::Join(current, *it);
    // A folder this object may not make (the root, what lies above it) must be there.
    if (writes_ != Writes::kAnywhere && Refused(current, false)) continue;
    const bool holdsRoot = !root.empty() && root.compare(0, current.size() + 1, current + "/") == 0;
    if (holdsRoot) {
      Platform::FileAttributes there;
      if (tree_.GetAttributes(current, there) != 0) {
        if (std::optional<Failure> refused = RefusedToMake(current)) return std::move(*refused);
      }
      // Made in the folder above it, held, and opened as it is made: a folder on the way to
      // the root is this object's own only where the folder opened is the very one made.
      std::string name;
      const Platform::OpenedFolder parent = Platform::OpenTrustedParent(current, name);
      if (parent.error == 0) {
        Platform::MadeFolder made = Platform::MakeFolderIn(parent.folder.Get(), name);
        if (!made.created && made.error != Win32Error::AlreadyExists) return FailureFromWin32Error(made.error, current);
        if (made.made) NoteMade(made.folder.Get());
        continue;
      }
    }
    const uint32_t error = tree_.MakeDirectory(current);
    if (error != 0 && error != Win32Error::AlreadyExists) {
      return FailureFromWin32Error(error, current);
    }
  }
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::MakeKeptFolders(const std::string& normalized,
                                                               const std::vector<std::string>& components) {
  const std::string& root = tree_.Root();
  for (int round = 0;; ++round) {
    size_t depth = 0;
    FolderRef current = DeepestKept(components, components.size(), depth);
    // A kept folder is there, unless it has been removed since (as in Reach); the held
    // folder stays what the path starts from even then.
    if (current != nullptr && Platform::FolderRemoved(current->descriptor)) {
      ForgetAll();
      current = DeepestKept(components, components.size(), depth);
    }
    if (current != nullptr && depth == components.size()) return Ok();
    if (current == nullptr) {
      depth = 0;
      Platform::OpenedFolder opened = tree_.DuplicateRoot();
      if (Gone(opened.error) && writes_ == Writes::kAnywhere) {
        // The root itself is made as any path outside it is.
        MaybeType<Failure, void> made = MakeDirectories(root);
        if (made.Failed()) return made;
        opened = tree_.DuplicateRoot();
      }
      if (opened.error != 0) return FailureFromWin32Error(opened.error, root);
      current = std::make_shared<const Folder>(std::move(opened.folder));
      // While writes are judged, the root is judged too, from the file system's root down,
      // before anything is made in it (the install folder the run makes, say).
      std::optional<Failure> refused;
      current = JudgedHeld(current, root, refused);
      Keep(std::string(), current);
    }
    // Each folder is opened where it is, and made only where it is not (and where the write
    // rule allows, while writes are judged: each made is this object's own).
    bool again = false;
    for (size_t k = depth; k < components.size(); ++k) {
      const std::string& name = components[k];
      Platform::OpenedFolder next = Platform::ResolveFolder(current->descriptor, name);
      bool madeHere = false;
      if (Gone(next.error)) {
        if (std::optional<Failure> refused = RefusedInto(*current, components, k)) return std::move(*refused);
        // Opened as it is made: only the very folder made here is this object's own, never
        // one another account renamed to its name in between.
        Platform::MadeFolder made = Platform::MakeFolderIn(current->descriptor, name);
        if (!made.created && made.error != Win32Error::AlreadyExists) {
          // Made in a folder removed since it was reached (the walk from the root, at
          // the same time, by someone else): once more from the root.
          if (round == 0 && Gone(made.error) && Platform::FolderRemoved(current->descriptor)) {
            again = true;
            break;
          }
          return FailureFromWin32Error(made.error, Paths::Join(root, KeyOf(components, k + 1)));
        }
        madeHere = made.made;
        next = made.created ? Platform::OpenedFolder{std::move(made.folder), made.error}
                            : Platform::ResolveFolder(current->descriptor, name);
      }
      if (next.error != 0 && k + 1 == components.size()) {
        // Something else than a folder at the end: a link there passes as the folder it
        // may stand for (what is reached through it is refused later), anything else is
        // in the way.
        Platform::FileAttributes attributes;
        if (Platform::GetAttributesIn(current->descriptor, name, attributes) == 0) {
          if (attributes.isSymbolicLink) return Ok();
          if (!attributes.isDirectory) return Failure("Path {path} is a file", normalized);
        }
      }
      if (next.error != 0) {
        // Shown where the walk to the next level of the path would have found it.
        return FailureFromWin32Error(next.error,
                                     Paths::Join(root, KeyOf(components, std::min(k + 2, components.size()))));
      }
      // (The folder it is made in may have been reached before writes were judged: the
      // install's parent, where the install folder itself is made.)
      if (madeHere) {
        bool judging = false;
        {
          MutexLock hold(mutex_);
          judging = judged_ != nullptr;
        }
        if (judging) NoteMade(next.folder.Get());
      }
      current = Entered(current, std::move(next.folder), components, k + 1);
      Keep(KeyOf(components, k + 1), current);
    }
    if (!again) return Ok();
    ForgetAll();
  }
}

MaybeType<Failure, void> PosixPatchFileSystem::CreateSymbolicLink(const std::string& linkPath,
                                                                  const std::string& target) {
  if (linkPath.empty()) return Failure(PatchErrors::InvalidArgument, "Empty link path");
  if (target.empty()) return Failure(PatchErrors::InvalidArgument, "Empty link target");
  const std::string normalized = Paths::Normalize(linkPath);
  if (std::optional<Failure> refused = Refused(normalized, false)) return std::move(*refused);
  std::vector<std::string> components;
  std::optional<Failure> refused;
  const uint32_t error = ThroughKeptFolders(normalized, components)
                             ? InKeptFolder(
                                   components, true,
                                   [&](int folder, const std::string& name) {
                                     return Platform::MakeSymbolicLinkIn(folder, name, target);
                                   },
                                   &refused)
                             : tree_.MakeSymbolicLink(normalized, target);
  if (refused) return std::move(*refused);
  if (error != 0) return FailureFromWin32Error(error, normalized);
  return Ok();
}

}  // namespace Vell
