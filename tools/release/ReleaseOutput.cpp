// How a release run's output reaches the disk (see tools/release/ReleaseOutput.h).
//
// Writing a file's bytes to the disk is started as they are written (StartWriteback), so
// that the sync before its name is given seldom waits; and the files closed (Close)
// before they are named are synced together, by one flush of their file system, as a
// sync per file makes the disk commit once for each.

#include "tools/release/ReleaseOutput.h"

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>

#include "base/FolderInTheWay.h"
#include "base/Paths.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileHolders.h"

namespace Vell::Releases {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kWaitLineEvery{30};
constexpr std::chrono::milliseconds kLockPoll{100};
constexpr int kPartialNames = 10;  // ".partial", ".partial.1" to ".partial.9"
constexpr int kMostReopenings = 10;  // of an output folder removed while the run waits for it

const char* PlaceName(ReleaseOutput::Place place) {
  return place == ReleaseOutput::Place::kBundles ? "bundles" : "manifests";
}

bool Missing(uint32_t error) { return error == Win32Error::FileNotFound || error == Win32Error::PathNotFound; }

// Why the folder `shown` cannot be made or opened: what stands in its way where that is
// something else than a folder, else the system's error.
Failure CannotMake(uint32_t error, const std::string& shown) {
  if (const std::optional<NotAFolder> inTheWay = FindNotAFolder(shown)) {
    return Failure("Cannot make the output folder {path}: {part} is {what}", shown,
                   inTheWay->path == shown ? std::string("it") : inTheWay->path, inTheWay->What());
  }
  return Failure::FromWin32Error(error, "Cannot make the output folder {path}", shown);
}

// "42 s", or "10 minutes" for whole minutes from two on.
std::string Seconds(Clock::duration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (seconds >= 120 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + " s";
}

std::string ErrorText(uint32_t error) {
  char text[256];
  return GetErrorText(error, text, sizeof text);
}

// "a", "a and b", "a, b and c".
std::string JoinAnd(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

}  // namespace

void OutputDisk::StartWriteback(int file, uint64_t offset, uint64_t size) {
  Platform::StartWriteback(file, offset, size);
}

uint32_t OutputDisk::SyncFile(int file) { return Platform::SyncFile(file); }

uint32_t OutputDisk::SyncFolder(int folder) { return Platform::SyncFolder(folder); }

uint32_t OutputDisk::SyncFileSystem(int folder) { return Platform::SyncFileSystemOf(folder); }

uint32_t OutputDisk::RenameNew(int folder, const std::string& from, const std::string& to) {
  return Platform::RenameNewIn(folder, from, to);
}

void OutputDisk::Close(Platform::OwnedFile) {}  // closed as the parameter goes

OutputDisk& OutputDisk::System() {
  static OutputDisk system;
  return system;
}

MaybeType<Failure, ReleaseOutput::Plan> ReleaseOutput::Look(const std::string& output) {
  for (const std::string& path : {output, output + "/bundles", output + "/manifests"}) {
    if (const std::optional<NotAFolder> inTheWay = FindNotAFolder(path)) {
      return Failure("Cannot make the output folder {path}: {part} is {what}", output,
                     inTheWay->path == output ? std::string("it") : inTheWay->path, inTheWay->What());
    }
  }
  Plan plan;
  plan.path = output;
  std::string at = output;
  for (;;) {
    const uint32_t error = Platform::GetResolvedIdentity(at, plan.anchor);
    if (error == 0) break;
    const std::string parent = Paths::GetParentPath(at);
    if (!Missing(error) || parent.empty() || parent == at) return CannotMake(error, output);
    at = parent;
  }
  plan.exists = at == output;
  return plan;
}

MaybeType<Failure, std::unique_ptr<ReleaseOutput>> ReleaseOutput::Hold(const Plan& plan, const HoldOptions& options) {
  std::unique_ptr<ReleaseOutput> output(
      new ReleaseOutput(plan.path, options.disk != nullptr ? *options.disk : OutputDisk::System()));
  MaybeType<Failure, void> opened = output->OpenOutput();
  if (opened.Succeeded()) opened = output->Lock(options);
  if (opened.Failed()) {
    Failure failure = opened.TakeFailure();
    const std::string removed = output->Abandon();
    if (!removed.empty()) failure.SetMessage(std::string(failure.GetMessage()) + "; " + removed);
    return failure;
  }
  return output;
}

ReleaseOutput::~ReleaseOutput() { (void)Abandon(); }

MaybeType<Failure, void> ReleaseOutput::OpenOutput() {
  // The deepest part of the path that is there, as the system resolves it; then the
  // missing ones, each made here and opened without following anything.
  std::vector<std::string> missing;
  std::string at = path_;
  Platform::OpenedFolder opened = Platform::OpenTrustedFolder(at);
  while (Missing(opened.error)) {
    std::string name = Paths::GetFileName(at);
    const std::string parent = Paths::GetParentPath(at);
    if (!Platform::IsSingleName(name) || parent.empty() || parent == at) break;
    missing.push_back(std::move(name));
    at = parent;
    opened = Platform::OpenTrustedFolder(at);
  }
  if (opened.error != 0) return CannotMake(opened.error, path_);
  Platform::OwnedFolder current = std::move(opened.folder);
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    at = Paths::Join(at, *name);
    const uint32_t made = Platform::MakeDirectoryIn(current.Get(), *name);
    if (made != 0 && made != Win32Error::AlreadyExists) return CannotMake(made, at);
    Platform::FileIdentity identity;
    Platform::OpenedFolder next = Platform::OpenFolderIn(current.Get(), *name, identity);
    if (next.error != 0) return CannotMake(next.error, at);
    if (made == 0) {
      parents_.push_back(std::move(current));
      made_.push_back({parents_.back().Get(), *name, at, identity, true});
    }
    current = std::move(next.folder);
  }
  output_ = std::move(current);
  return Ok();
}

MaybeType<Failure, void> ReleaseOutput::Lock(const HoldOptions& options) {
  const std::string lockPath = path_ + "/" + kLockName;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastLine = start;
  bool waiting = false;
  int reopened = 0;
  // The process that holds the lock, as the lines name it.
  const auto holder = [&] {
    Platform::FileIdentity lockFile;
    Platform::FileHolder found;
    if (Platform::GetIdentityIn(output_.Get(), kLockName, lockFile) == 0 && Platform::FindLockHolder(lockFile, found)) {
      return "process " + std::to_string(found.processId) + " (" + found.programPath + ")";
    }
    return std::string("another process (one that cannot be named)");
  };
  const auto notice = [&](const std::string& line) {
    if (options.notice) options.notice(line);
  };
  for (;;) {
    if (options.cancel != nullptr && options.cancel->IsCancelled()) return Failure(kInterrupted);
    FileLock::Attempt attempt = FileLock::TryLockExclusiveIn(output_.Get(), kLockName, lockPath);
    if (attempt.found == FileLock::Found::kLocked) {
      lock_ = std::move(attempt.lock);
      madeBeforeLock_ = made_.size();
      if (waiting) {
        notice(path_ + " is free after " + Seconds(Clock::now() - start) + " of waiting; making the release");
      }
      return Ok();
    }
    if (attempt.found == FileLock::Found::kNotAFile) {
      return Failure("Cannot lock the output folder {path}: {lock} is not a lock file (a folder, a link or the like "
                     "stands at its name); remove it",
                     path_, lockPath);
    }
    if (attempt.found != FileLock::Found::kHeld) {
      // Another run that made the folder removed it as it failed: this run makes it anew.
      if (Platform::FolderRemoved(output_.Get()) && ++reopened < kMostReopenings) {
        MaybeType<Failure, void> opened = OpenOutput();
        if (opened.Failed()) return opened;
        continue;
      }
      return Failure::FromWin32Error(attempt.error, "Cannot lock the output folder {path} with {lock}", path_,
                                     lockPath);
    }
    const Clock::time_point now = Clock::now();
    if (now - start >= options.lockWait) {
      return Failure("Cannot make the release in {path}: {holder} is making a release there{after}; run this again "
                     "once it has ended",
                     path_, holder(), waiting ? " (waited " + Seconds(now - start) + ")" : std::string());
    }
    if (!waiting) {
      waiting = true;
      lastLine = now;
      notice(path_ + " is in use: " + holder() + " is making a release there; waiting for it to end (at most " +
             Seconds(options.lockWait) + ")");
    } else if (now - lastLine >= kWaitLineEvery) {
      lastLine = now;
      notice("still waiting for " + path_ + ", in use by " + holder() + ", after " + Seconds(now - start));
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

MaybeType<Failure, void> ReleaseOutput::OpenPlaces() {
  for (const Place place : {Place::kBundles, Place::kManifests}) {
    const std::string name = PlaceName(place);
    const std::string shown = Shown(place);
    // A folder of the user's own: a link there is followed, as the user put it there.
    const std::string reach = Platform::PathOfOpenFolder(output_.Get()) + "/" + name;
    Platform::OpenedFolder opened = Platform::OpenTrustedFolder(reach);
    Platform::FileAttributes attributes;
    if (Missing(opened.error) && Platform::GetResolvedAttributes(reach, attributes) != 0) {
      const uint32_t made = Platform::MakeDirectoryIn(output_.Get(), name);
      if (made == 0) {
        Platform::FileIdentity identity;
        opened = Platform::OpenFolderIn(output_.Get(), name, identity);
        if (opened.error == 0) made_.push_back({output_.Get(), name, shown, identity, true});
      } else if (made == Win32Error::AlreadyExists) {
        opened = Platform::OpenTrustedFolder(reach);
      } else {
        opened.error = made;
      }
    }
    if (opened.error != 0) {
      if (Platform::GetResolvedAttributes(reach, attributes) == 0 && !attributes.isDirectory) {
        return Failure("Cannot make the output folder {path}: {part} is {what}", path_, shown,
                       NotAFolder{shown, attributes.isRegularFile ? NotAFolder::Kind::kFile : NotAFolder::Kind::kOther}
                           .What());
      }
      return Failure::FromWin32Error(opened.error, "Cannot make {path}", shown);
    }
    places_[static_cast<int>(place)] = std::move(opened.folder);
    // Opened before the run writes there, so that its flush reports a failure to write
    // back any of the files; where it cannot be opened to read, the flush opens it anew.
    Platform::FileIdentity identity;
    flushers_[static_cast<int>(place)] =
        std::move(Platform::OpenFolderToListIn(places_[static_cast<int>(place)].Get(), ".", identity).folder);
  }
  return Ok();
}

bool ReleaseOutput::IsPartialName(Place place, const std::string& name) {
  // "<16 hexadecimal digits>.bundle" or ".manifest", then ".partial" or ".partial.1" to
  // ".partial.9".
  constexpr size_t kDigits = 16;
  const std::string kind = place == Place::kBundles ? ".bundle.partial" : ".manifest.partial";
  if (name.size() < kDigits + kind.size() || name.compare(kDigits, kind.size(), kind) != 0) return false;
  for (size_t i = 0; i < kDigits; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(name[i])) == 0) return false;
  }
  const std::string_view rest = std::string_view(name).substr(kDigits + kind.size());
  return rest.empty() || (rest.size() == 2 && rest[0] == '.' && rest[1] >= '1' && rest[1] < '0' + kPartialNames);
}

std::vector<std::string> ReleaseOutput::RemoveLeftovers() {
  std::vector<std::string> removed;
  const uint32_t me = Platform::GetEffectiveUserId();
  for (const Place place : {Place::kBundles, Place::kManifests}) {
    const int folder = places_[static_cast<int>(place)].Get();
    std::vector<Platform::FolderEntry> entries;
    if (Platform::ListIn(folder, entries) != 0) continue;
    for (const Platform::FolderEntry& entry : entries) {
      if (!IsPartialName(place, entry.name)) continue;
      // Believed on the open file: this account's own regular file with one name.
      const Platform::OpenedFile opened = Platform::OpenForReadingIn(folder, entry.name);
      Platform::FileAttributes attributes;
      Platform::FileIdentity identity;
      Platform::FileIdentity there;
      if (opened.error != 0 || Platform::GetAttributesOfOpen(opened.file.Get(), attributes) != 0 ||
          !attributes.isRegularFile || attributes.owner != me || attributes.links != 1 ||
          Platform::GetIdentityOfOpen(opened.file.Get(), identity) != 0 ||
          Platform::GetIdentityIn(folder, entry.name, there) != 0 || there != identity ||
          Platform::RemoveFileIn(folder, entry.name) != 0) {
        continue;
      }
      removed.push_back(Shown(place) + "/" + entry.name);
    }
  }
  return removed;
}

std::string ReleaseOutput::Reach(Place place) const {
  return Platform::PathOfOpenFolder(places_[static_cast<int>(place)].Get());
}

std::string ReleaseOutput::Shown(Place place) const { return path_ + "/" + PlaceName(place); }

MaybeType<Failure, ReleaseOutput::File> ReleaseOutput::Create(Place place, const std::string& name) {
  const int folder = places_[static_cast<int>(place)].Get();
  for (int n = 0; n < kPartialNames; ++n) {
    File file;
    file.place = place;
    file.name = name;
    file.partial = name + ".partial" + (n == 0 ? std::string() : "." + std::to_string(n));
    const std::string shown = Shown(place) + "/" + file.partial;
    Platform::OpenedFile opened = Platform::CreateNewFileIn(folder, file.partial, 0666);
    if (opened.error == Win32Error::AlreadyExists) continue;
    if (opened.error != 0) return Failure::FromWin32Error(opened.error, "Cannot write {path}", shown);
    file.descriptor = std::move(opened.file);
    const uint32_t known = Platform::GetIdentityOfOpen(file.descriptor.Get(), file.identity);
    if (known != 0) {
      // Made, but not known by identity: the name is left as it is.
      return Failure::FromWin32Error(known, "Cannot write {path}", shown);
    }
    made_.push_back({folder, file.partial, shown, file.identity, false, place});
    return file;
  }
  return Failure("Cannot write {path}: {path}.partial and .partial.1 to .partial.{last} are all there (left by runs "
                 "that were stopped); remove them",
                 Shown(place) + "/" + name, Shown(place) + "/" + name, kPartialNames - 1);
}

void ReleaseOutput::StartWriteback(const File& file, uint64_t offset, uint64_t size) {
  disk_.StartWriteback(file.descriptor.Get(), offset, size);
}

void ReleaseOutput::Close(File& file) {
  disk_.Close(std::move(file.descriptor));
  file.descriptor = Platform::OwnedFile();
  file.closing = ++closings_;
}

MaybeType<Failure, void> ReleaseOutput::Publish(File& file) {
  const int place = static_cast<int>(file.place);
  const int folder = places_[place].Get();
  const std::string shownPartial = Shown(file.place) + "/" + file.partial;
  const std::string shown = Shown(file.place) + "/" + file.name;
  // Its bytes are on the disk before its name says it is whole: a file still open is
  // synced alone; a closed one with every file closed by then, in one flush of their file
  // system, unless a flush since it was closed did that already.
  uint32_t synced = 0;
  if (file.descriptor.IsOpen()) {
    synced = disk_.SyncFile(file.descriptor.Get());
    disk_.Close(std::move(file.descriptor));
    file.descriptor = Platform::OwnedFile();
  } else if (file.closing == 0 || file.closing > flushedThrough_) {
    const uint64_t closed = closings_;
    synced = disk_.SyncFileSystem(flushers_[place].IsOpen() ? flushers_[place].Get() : folder);
    if (synced == 0) flushedThrough_ = closed;
  }
  if (synced != 0) return Failure::FromWin32Error(synced, "Cannot write {path}", shownPartial);
  Platform::FileIdentity there;
  if (Platform::GetIdentityIn(folder, file.partial, there) != 0 || there != file.identity) {
    return Failure("Cannot put {partial} at {path}: that name no longer leads to the file this run wrote; both "
                   "names are left as they are",
                   shownPartial, shown);
  }
  // A rename onto a free name only: whatever stands at the name stays as it is. The
  // folder is synced once for all the names given in it (SyncNames).
  const uint32_t renamed = disk_.RenameNew(folder, file.partial, file.name);
  if (renamed != 0) {
    if (renamed == Win32Error::AlreadyExists) return Failure("{path} is already there; it is left as it was", shown);
    return Failure::FromWin32Error(renamed, "Cannot write {path}", shown);
  }
  for (Made& made : made_) {
    if (made.folder || made.parent != folder || made.name != file.partial || made.identity != file.identity) continue;
    if (Platform::GetIdentityIn(folder, file.name, there) != 0 || there != file.identity) {
      made.name.clear();  // gone with whoever put another file there
      return Failure("Cannot put {partial} at {path}: another file was put at {partial} meanwhile; it is left as it "
                     "is",
                     shownPartial, shown, shownPartial);
    }
    made.name = file.name;
    made.shown = shown;
    break;
  }
  return Ok();
}

MaybeType<Failure, void> ReleaseOutput::SyncFileIn(Place place, const std::string& name) {
  const Platform::OpenedFile opened = Platform::OpenForReadingIn(places_[static_cast<int>(place)].Get(), name);
  uint32_t error = opened.error;
  if (error == 0) error = disk_.SyncFile(opened.file.Get());
  if (error != 0) return Failure::FromWin32Error(error, "Cannot write {path}", Shown(place) + "/" + name);
  return Ok();
}

MaybeType<Failure, void> ReleaseOutput::SyncNames(Place place) {
  // The folder, and each folder this run made a folder in, as the user knows it.
  std::vector<std::pair<int, std::string>> folders = {{places_[static_cast<int>(place)].Get(), Shown(place)}};
  for (const Made& made : made_) {
    const auto known = [&made](const std::pair<int, std::string>& folder) { return folder.first == made.parent; };
    if (made.folder && std::find_if(folders.begin(), folders.end(), known) == folders.end()) {
      folders.emplace_back(made.parent, Paths::GetParentPath(made.shown));
    }
  }
  for (const auto& [folder, shown] : folders) {
    const uint32_t error = disk_.SyncFolder(folder);
    if (error != 0) return Failure::FromWin32Error(error, "Cannot write {path}", shown);
  }
  return Ok();
}

void ReleaseOutput::Drop(File& file) {
  file.descriptor = Platform::OwnedFile();
  const int folder = places_[static_cast<int>(file.place)].Get();
  for (auto made = made_.begin(); made != made_.end(); ++made) {
    if (made->folder || made->parent != folder || made->name != file.partial || made->identity != file.identity) {
      continue;
    }
    Platform::FileIdentity there;
    if (Platform::GetIdentityIn(folder, file.partial, there) == 0 && there == file.identity) {
      (void)Platform::RemoveFileIn(folder, file.partial);
    }
    made_.erase(made);
    return;
  }
}

void ReleaseOutput::Keep() {
  ended_ = true;
  lock_.reset();
}

std::string ReleaseOutput::Abandon() {
  if (ended_) return std::string();
  ended_ = true;
  // Files removed, by the folder they were in (in the order the folders first come).
  std::vector<std::pair<std::string, std::vector<std::string>>> files;
  std::vector<std::string> folders;
  std::vector<std::string> left;
  for (size_t i = made_.size(); i-- > 0;) {
    const Made& made = made_[i];
    // The lock file lies in the output folder: let go of it before the output folder
    // and its parents go.
    if (i < madeBeforeLock_) lock_.reset();
    if (made.name.empty()) continue;
    if (made.folder) {
      const Platform::RemovalResult removed = Platform::RemoveListedIn(made.parent, made.name, &made.identity);
      if (removed.error == 0 && !removed.replaced) {
        folders.push_back(made.shown);
      } else if (removed.error == Win32Error::DirectoryNotEmpty) {
        left.push_back("the folder " + made.shown + " (it holds what this run did not make)");
      } else if (removed.replaced) {
        left.push_back(made.shown + " (another folder stands there now)");
      } else if (!Missing(removed.error)) {
        left.push_back("the folder " + made.shown + " (" + ErrorText(removed.error) + ")");
      }
      continue;
    }
    Platform::FileIdentity there;
    const uint32_t looked = Platform::GetIdentityIn(made.parent, made.name, there);
    if (Missing(looked)) continue;
    uint32_t error = looked;
    if (looked == 0 && there != made.identity) {
      left.push_back(made.shown + " (another file stands there now)");
      continue;
    }
    if (looked == 0) error = Platform::RemoveFileIn(made.parent, made.name);
    if (error != 0) {
      left.push_back(made.shown + " (" + ErrorText(error) + ")");
      continue;
    }
    const std::string folder = Paths::GetParentPath(made.shown);
    auto group = files.begin();
    while (group != files.end() && group->first != folder) ++group;
    if (group == files.end()) group = files.insert(files.end(), {folder, {}});
    group->second.insert(group->second.begin(), Paths::GetFileName(made.shown));
  }
  lock_.reset();

  std::vector<std::string> removed;
  for (const auto& [folder, names] : files) {
    if (names.size() <= 3) {
      removed.push_back(JoinAnd(names) + " in " + folder);
    } else {
      removed.push_back("the " + std::to_string(names.size()) + " files from " + names.front() + " to " + names.back() +
                        " in " + folder);
    }
  }
  if (!folders.empty()) removed.push_back((folders.size() == 1 ? "the folder " : "the folders ") + JoinAnd(folders));
  std::string text;
  if (!removed.empty()) text = "removed what this run had made: " + JoinAnd(removed);
  if (!left.empty()) text += (text.empty() ? "" : "; ") + std::string("left ") + JoinAnd(left);
  return text;
}

}  // namespace Vell::Releases
