// Folders held open, and the one way below them.
//
// A trusted root (a folder the program's settings or the user name) is opened once by its
// path, as the system resolves it except for the links that another account could have
// put on the way (TrustedPath.h), and handed down from then on as an OwnedFolder, never
// as a path. Whatever lies below it is reached by Resolve: one call that follows no
// symbolic link on the way or at the end, crosses no mount point and reaches nothing above
// the root. Every way into a folder is one mode of ChaseFolder (ChaseMode, with its
// modifiers); the named ways (OpenTrustedFolder, ResolveFolder, OpenFolderIn, ...) only
// name a mode. What is done inside an open folder takes one name (the "In" operations):
// a name with a '/' in it, "", "." or ".." is refused with 87, so no call follows a link
// on a way of several steps.
//
// Errors are Win32 numbers (0 = success; ErrorText.h). A link or a mount point where
// Resolve would pass, and a ".." component, are refused with 5 (access denied). Status,
// removal and link creation act on a link itself, never on what it leads to.
//
// Descriptors are the system's, opened close-on-exec, and owned: an OwnedFolder or an
// OwnedFile closes its own once. Nothing here keeps state beyond what a descriptor holds;
// any thread may call anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vell::Platform {

// The descriptor value that stands for no open file.
inline constexpr int kNoFile = -1;

// What the system reports of one file, folder or link, never following a link.
struct FileAttributes {
  uint64_t size = 0;
  // Last modification (st_mtim) in 100-nanosecond ticks since 1601-01-01 00:00 UTC; 0
  // for times before then.
  uint64_t lastWriteTime = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t links = 0;  // how many names the file has
  bool isDirectory = false;
  bool isRegularFile = false;
  bool isSymbolicLink = false;
  std::string linkTarget;  // the text stored in a symbolic link

  // A folder in which only an entry's owner, or the folder's, may rename or remove it.
  bool IsSticky() const { return (mode & 01000) != 0; }
};

struct Transferred {
  uint64_t bytes = 0;
  uint32_t error = 0;  // Win32 number; 0 when the call succeeded (bytes may be 0 at the end)
};

struct FolderEntry {
  std::string name;
  FileAttributes attributes;
};

// Which file a path leads to: the file system it lies on and its number there. Two names
// lead to the same file exactly when their identities are equal, so a second name for a
// folder (a bind mount, a link on the way) does not hide it. A file system gives a number
// that is free again to the next file it makes: where it tells them, the time the file was
// made and the generation of its number tell that file from the one before; each is
// compared only where both identities know it. A folder that is the root of a mount is
// marked where the system says so (not part of the comparison).
//
// IsSameFile compares files seen now (a file held open keeps its number). A record kept
// beyond the life of what it names is compared by MatchRecord: it names a file only where
// the two share a birth time or a generation, since a file system that tells neither
// (an overlay, some FUSE and network file systems) gives a freed number to a new file. The
// device number names a file system only while it stays mounted (some hand out a new one
// at each mount, so also at each start of the machine); where the file system's type keeps
// an identity of its own across mounts (`fileSystem`), a record is compared by that.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool isMountRoot = false;
  std::optional<int64_t> birthTime = std::nullopt;     // nanoseconds since 1970-01-01 00:00 UTC
  std::optional<uint32_t> generation = std::nullopt;  // the file system's generation of the inode number
  // The file system's identity that stays the same across mounts and starts of the
  // machine, made from the identity it keeps on its disk; none where its type keeps none
  // that the system reports (the device number alone then names it).
  std::optional<uint64_t> fileSystem = std::nullopt;
  // The system could not tell whether the file is the root of a mount (isMountRoot is
  // false then): who would not cross a mount takes it for one.
  bool mountRootUnknown = false;

  bool IsSameFile(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && Agree(birthTime, other.birthTime) &&
           Agree(generation, other.generation);
  }
  bool operator==(const FileIdentity& other) const { return IsSameFile(other); }

  // Whether this identity tells its file from one made later at its number.
  bool TellsFromLaterFiles() const { return birthTime.has_value() || generation.has_value(); }

  // Which part of the record `recorded` differs from this identity: the file system (by
  // the identity both know, else by the device number), the inode number, the birth time
  // or the generation (each compared where both know it); kNone where none does.
  enum class Part { kNone, kFileSystem, kInode, kBirthTime, kGeneration };
  Part DifferingPart(const FileIdentity& recorded) const {
    const bool sameSystem =
        fileSystem && recorded.fileSystem ? *fileSystem == *recorded.fileSystem : device == recorded.device;
    if (!sameSystem) return Part::kFileSystem;
    if (inode != recorded.inode) return Part::kInode;
    if (!Agree(birthTime, recorded.birthTime)) return Part::kBirthTime;
    if (!Agree(generation, recorded.generation)) return Part::kGeneration;
    return Part::kNone;
  }
  // "file system", "inode number", "birth time", "generation"; "" for kNone.
  static const char* PartName(Part part) {
    switch (part) {
      case Part::kFileSystem: return "file system";
      case Part::kInode: return "inode number";
      case Part::kBirthTime: return "birth time";
      case Part::kGeneration: return "generation";
      case Part::kNone: break;
    }
    return "";
  }

  // What the record `recorded` says of the file of this identity: it is that file (no part
  // differs, DifferingPart, and a birth time or generation that both know agrees), another
  // file, or, where nothing differs but neither is known on both sides, nothing at all.
  enum class Match { kThisFile, kAnotherFile, kCannotTell };
  Match MatchRecord(const FileIdentity& recorded) const {
    if (DifferingPart(recorded) != Part::kNone) return Match::kAnotherFile;
    const bool told = (birthTime && recorded.birthTime) || (generation && recorded.generation);
    return told ? Match::kThisFile : Match::kCannotTell;
  }

 private:
  template <typename T>
  static bool Agree(const std::optional<T>& one, const std::optional<T>& other) {
    return !one || !other || *one == *other;
  }
};

// What RemoveListedIn did: `error` 0 when the entry went or was left as `replaced`, 2
// (or 3) when nothing is there, else the Win32 number of the failure.
struct RemovalResult {
  uint32_t error = 0;
  bool replaced = false;  // another folder than the one met there before stands at the name
};

// A folder entry's name and kind only.
struct FolderItem {
  std::string name;
  bool isDirectory = false;  // a folder, not a link to one
  bool isSymbolicLink = false;
};

// Closes `descriptor` (nothing for kNoFile) and keeps errno as it was, so that a failure's
// cause survives the clean-up that follows it. The one way the platform layer closes a
// descriptor on a failure's way out.
void CloseKeepingErrno(int descriptor);
// A second descriptor (close-on-exec) of what `descriptor` holds open, sharing a file's
// offset and locks; kNoFile where there is none or none could be made.
int DuplicateDescriptor(int descriptor);

// A descriptor of the system's, owned: closed once (CloseKeepingErrno), when the object
// goes. Moved, never copied. `Tag` only tells the kinds apart, so that a folder held to
// reach entries from is never taken for an open file, nor the other way round.
template <typename Tag>
class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  explicit OwnedDescriptor(int descriptor) : descriptor_(descriptor) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : descriptor_(other.Release()) {}
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
    if (this != &other) {
      CloseKeepingErrno(descriptor_);
      descriptor_ = other.Release();
    }
    return *this;
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() { CloseKeepingErrno(descriptor_); }

  int Get() const { return descriptor_; }
  bool IsOpen() const { return descriptor_ != kNoFile; }
  // Gives up the descriptor, which the caller then owns.
  int Release() {
    const int descriptor = descriptor_;
    descriptor_ = kNoFile;
    return descriptor;
  }
  // A second descriptor of the same open file or folder (sharing a file's offset and
  // locks), owned by the copy; not open where none could be made.
  OwnedDescriptor Duplicate() const { return OwnedDescriptor(DuplicateDescriptor(descriptor_)); }

 private:
  int descriptor_ = kNoFile;
};

// An open folder, held to reach entries from (or to list them).
struct FolderDescriptor {};
using OwnedFolder = OwnedDescriptor<FolderDescriptor>;
// An open file (or any descriptor that is no folder held to reach entries from).
struct FileDescriptor {};
using OwnedFile = OwnedDescriptor<FileDescriptor>;

struct OpenedFile {
  OwnedFile file;
  uint32_t error = 0;  // Win32 number; 0 when `file` is open
};

struct OpenedFolder {
  OwnedFolder folder;
  uint32_t error = 0;  // Win32 number; 0 when `folder` is open
};

// Whether `name` is one entry's name: not empty, not "." or "..", without '/'.
bool IsSingleName(std::string_view name);

// The resolver. Opens `relative` (components separated by '/'; empty names `root` itself)
// below the open folder `root` with `flags` (open(2) flags; close-on-exec and no
// controlling terminal added; `mode` for a file made by O_CREAT): no symbolic link is
// followed anywhere on the way or at the end, no mount point is crossed (a step of which
// the system does not tell whether it is one counts as one), nothing above `root` is
// reached. A relative text that begins with '/' or holds ".." is refused (87).
OpenedFile Resolve(int root, std::string_view relative, int flags, uint32_t mode = 0);
// For tests: resolves with openat2 where the system has it (`use`), or always with the walk
// a system without it falls back on.
void UseOpenat2ForTesting(bool use);
// For tests: reads identities with statx where the system has it (`use`), or with the
// older call a system without it has (no mount mark from it, no birth time).
void UseStatxForTesting(bool use);
// For tests: reads identities with (`use`) or without the birth time and generation, as on
// a file system that tells neither (an overlay).
void UseFileOriginsForTesting(bool use);
// For tests: which ways of learning the mount an open file lies on are used where statx
// gives no mount mark: the mount ID of name_to_handle_at, the one /proc lists for an open
// descriptor. With neither, whether a folder is a mount point is not known.
void UseMountIdsForTesting(bool fileHandles, bool openFileTable);

// How ChaseFolder reaches a folder: one mode, which excludes the others.
enum class ChaseMode : uint8_t {
  // `path` below the open folder `at`, through the resolver (Resolve): no link followed,
  // no mount crossed, nothing above `at`; 87 for a text Resolve refuses.
  kBeneath,
  // `path` is a trusted folder's, taken as the system resolves it (mounts crossed; `at`
  // unused), but for links: one is followed only where no account other than this one and
  // root could have put it there, and any other is refused with 5 (TrustedPath.h, whose
  // WalkTrustedPath names it). For a root that the program trusts by its settings or the
  // user names, never for a name in a shared folder. A path that PathOfOpenFolder began
  // goes beneath that open folder (OpenFolderPath.h).
  kTrusted,
  // `path` is one entry's name of `at` (else 87): a link there is refused (5), anything
  // else than a folder gives 3; a mount point is crossed.
  kOneName,
};
// What a mode may add; they combine with |, and join a mode with | (ChaseMode::kTrusted |
// ChaseModifier::kParent).
enum class ChaseModifier : uint8_t {
  kNone = 0,
  // kOneName only: opened to read the folder's entries once (ListKinds) as well as to
  // reach them, so it needs the right to read; "." names `at` itself; the identity asked
  // for carries the mount mark.
  kToList = 1u << 0,
  // kBeneath and kTrusted: missing folders are made (mode 0777 less the umask) and reached
  // as any step, so that a link or a mount point put there meanwhile is refused. Beneath:
  // each below `at`. Trusted: those missing at the end of the path, each in the one above
  // by its name, the first that stands taken as the system resolves it; what stands at a
  // missing folder's name and is no folder fails the call.
  kMakeMissing = 1u << 1,
  // kBeneath and kTrusted (there without kMakeMissing): not the folder, but the one that
  // holds the last component of `path`, and that component (ChasedFolder::name), neither
  // followed nor looked at: the pair the "In" operations take. A path without a last
  // component ("", ".", "/", one ending in "..", an open folder's own) is refused with 87.
  kParent = 1u << 2,
};
constexpr ChaseModifier operator|(ChaseModifier one, ChaseModifier other) {
  return static_cast<ChaseModifier>(static_cast<uint8_t>(one) | static_cast<uint8_t>(other));
}
// A mode and its modifiers. Two modes cannot be joined: no operator takes them.
struct Chase {
  // Implicit, so that a mode alone is a Chase.
  constexpr Chase(ChaseMode way, ChaseModifier with = ChaseModifier::kNone) : mode(way), modifiers(with) {}
  constexpr bool Has(ChaseModifier modifier) const {
    return (static_cast<uint8_t>(modifiers) & static_cast<uint8_t>(modifier)) != 0;
  }

  ChaseMode mode;
  ChaseModifier modifiers;
};
constexpr Chase operator|(ChaseMode mode, ChaseModifier modifiers) { return Chase(mode, modifiers); }
constexpr Chase operator|(Chase chase, ChaseModifier more) { return Chase(chase.mode, chase.modifiers | more); }

// A folder reached, opened to reach entries from (or to list them, kToList).
struct FolderAndName {
  OwnedFolder folder;
  std::string name;    // the last component, with ChaseModifier::kParent
  uint32_t error = 0;  // Win32 number; 0 when `folder` is open
};
using ChasedFolder = FolderAndName;
// The one way into a folder. `identity`, when given, receives the folder's (device and
// inode; the mount mark only with kToList); `firstMade`, when given (kBeneath with
// kMakeMissing only), the topmost folder made, where the folder opened at its name is the
// very one made (MakeFolderIn; left closed when none was, or another stood there). What means
// nothing is refused with 87 before anything is touched: a modifier its mode does not
// take, kParent with kMakeMissing when trusted, an identity with kParent (no folder of
// the path is reached), `firstMade` anywhere else.
ChasedFolder ChaseFolder(int at, std::string_view path, Chase ways, FileIdentity* identity = nullptr,
                         OwnedFolder* firstMade = nullptr);

// A trusted folder held open, and the path it is known by: in messages, and as the start
// of the paths below it that code taking paths is handed (FileTree.h).
struct HeldFolder {
  std::string path;
  OwnedFolder folder;
};
struct HeldFolderOrError {
  HeldFolder held;
  uint32_t error = 0;
};

// What a chase gives, in the forms the named ways below hand on.
inline OpenedFolder OpenedOf(ChasedFolder&& chased) { return {std::move(chased.folder), chased.error}; }
inline OpenedFolder OpenedOf(ChasedFolder&& chased, std::string& name) {
  if (chased.error == 0) name = std::move(chased.name);
  return {std::move(chased.folder), chased.error};
}
inline HeldFolderOrError HeldOf(const std::string& path, ChasedFolder&& chased) {
  return {HeldFolder{path, std::move(chased.folder)}, chased.error};
}
// What resolving a folder does where one on the way is missing: fail (2 or 3), or make it.
enum class MissingFolders { kFail, kMake };
constexpr Chase BeneathOf(MissingFolders missing) {
  return missing == MissingFolders::kMake ? ChaseMode::kBeneath | ChaseModifier::kMakeMissing
                                          : Chase(ChaseMode::kBeneath);
}

// The named ways into a folder, each one mode of ChaseFolder.
inline OpenedFolder OpenTrustedFolder(const std::string& path) {
  return OpenedOf(ChaseFolder(kNoFile, path, ChaseMode::kTrusted));
}
inline OpenedFolder OpenTrustedParent(const std::string& path, std::string& name) {
  return OpenedOf(ChaseFolder(kNoFile, path, ChaseMode::kTrusted | ChaseModifier::kParent), name);
}
inline HeldFolderOrError HoldTrustedFolder(const std::string& path) {
  return HeldOf(path, ChaseFolder(kNoFile, path, ChaseMode::kTrusted));
}
inline HeldFolderOrError HoldOrMakeTrustedFolder(const std::string& path) {
  return HeldOf(path, ChaseFolder(kNoFile, path, ChaseMode::kTrusted | ChaseModifier::kMakeMissing));
}
inline OpenedFolder ResolveFolder(int root, std::string_view relative) {
  return OpenedOf(ChaseFolder(root, relative, ChaseMode::kBeneath));
}
inline OpenedFolder ResolveFolder(int root, std::string_view relative, FileIdentity& identity) {
  return OpenedOf(ChaseFolder(root, relative, ChaseMode::kBeneath, &identity));
}
inline OpenedFolder ResolveFolder(int root, std::string_view relative, MissingFolders missing,
                                  OwnedFolder* firstMade = nullptr) {
  return OpenedOf(ChaseFolder(root, relative, BeneathOf(missing), nullptr, firstMade));
}
inline FolderAndName ResolveParent(int root, std::string_view relative, MissingFolders missing = MissingFolders::kFail) {
  return ChaseFolder(root, relative, BeneathOf(missing) | ChaseModifier::kParent);
}
inline OpenedFolder OpenFolderIn(int folder, std::string_view name) {
  return OpenedOf(ChaseFolder(folder, name, ChaseMode::kOneName));
}
inline OpenedFolder OpenFolderIn(int folder, std::string_view name, FileIdentity& identity) {
  return OpenedOf(ChaseFolder(folder, name, ChaseMode::kOneName, &identity));
}
inline OpenedFolder OpenFolderToListIn(int folder, std::string_view name, FileIdentity& identity) {
  return OpenedOf(ChaseFolder(folder, name, ChaseMode::kOneName | ChaseModifier::kToList, &identity));
}
// The entries of a folder opened by OpenFolderToListIn, read from its descriptor, with
// their kinds only (taken from the listing where the file system records them there). "."
// and ".." are left out.
uint32_t ListKinds(int folder, std::vector<FolderItem>& entries);
// The entries of the open folder with their attributes, read from the folder itself,
// whatever its path names by now. Needs the right to read it.
uint32_t ListIn(int folder, std::vector<FolderEntry>& entries);

// The identity of the entry `name` of the open folder, a link's own.
uint32_t GetIdentityIn(int folder, std::string_view name, FileIdentity& identity);
// The identity of what the descriptor holds open, with the mount mark.
uint32_t GetIdentityOfOpen(int descriptor, FileIdentity& identity);
// Whether the entry `name` of the open folder `folder` (a link not followed) lies on
// another file system than `device`, or is where one is mounted (a folder of the same file
// system mounted again included): asked of that name alone, without opening it. False
// where nothing can be looked at there; none where the system does not tell.
std::optional<bool> IsMountedAt(int folder, std::string_view name, uint64_t device);
// The identity of the file `path` names once the system has followed every link in it; 2
// or 3 when nothing is there.
uint32_t GetResolvedIdentity(const std::string& path, FileIdentity& identity);
// The attributes of the file `path` names once the system has followed every link in it.
uint32_t GetResolvedAttributes(const std::string& path, FileAttributes& attributes);
uint32_t GetAttributesIn(int folder, std::string_view name, FileAttributes& attributes);
// Whether the open folder has been removed since it was opened.
bool FolderRemoved(int folder);
// A path that leads to the open folder itself, for code that takes only paths: the file
// layer (FileTree.h) and the patch database reach a name joined to it inside this very
// folder, whatever has become of the folder's own path. Valid in this process while the
// descriptor stays open.
std::string PathOfOpenFolder(int folder);
// The path the system knows the open file or folder by now, without links (what was
// renamed shows its new name), for messages; "" where it tells none.
std::string ShownPathOf(int descriptor);
// Opens the regular file `name` of the open folder for reading (anything else: 5).
OpenedFile OpenForReadingIn(int folder, std::string_view name);
// Opens the regular file `name` for reading and writing, making it (mode 0666 less the
// umask) when missing and keeping its contents. A file without its owner's write bit gains
// that bit first only where it is this account's own with one name; another account's, or
// one with a second name, keeps its mode and is not opened (5).
OpenedFile OpenForWritingIn(int folder, std::string_view name);
// Makes the new file `name` (nothing may stand there) with `mode`, open for reading and
// writing; 183 when something is there, whatever it is.
OpenedFile CreateNewFileIn(int folder, std::string_view name, uint32_t mode);
// Makes a new file "<prefix>" and six random letters or digits in the open folder, mode
// 0600, open for reading and writing; `name` receives its name. A prefix with a '/' in
// it is refused with 87.
OpenedFile CreateUniqueFileIn(int folder, const char* prefix, std::string& name);
// Removes a file, a link or an empty folder. 2 (or 3) when nothing is there.
uint32_t RemoveIn(int folder, std::string_view name);
// Removes the entry `name` as it was met there before: a file or link (`listedFolder`
// null), else the empty folder of that identity. A file or link now where a folder was
// goes as well; a folder now where a file or link was, or another folder where the listed
// one was, stays (`replaced`).
RemovalResult RemoveListedIn(int folder, std::string_view name, const FileIdentity* listedFolder);
// Removes `name` where a file is expected: a regular file or a symbolic link (itself).
// Anything else (a folder, a pipe, a device, a socket) stays and gives 5; 2 when nothing
// is there.
uint32_t RemoveFileIn(int folder, std::string_view name);
// Gives the regular file `name` the permission bits a file made in that folder now gets
// (0666 less what this process's umask, or the folder's default access list, takes away),
// with the execute bits SetExecutable sets when `executable`; set-id and sticky bits go.
// Only this account's own regular file with one link is changed, anything else is refused
// with 5, unless it is a regular file that has those bits already (nothing to change).
// Where those bits cannot be told, only the execute bits are set.
uint32_t SetNewFileModeIn(int folder, std::string_view name, bool executable);
// The same with the folder's new-file bits told beforehand (NewFileBitsIn), for many
// files of one folder; none: only the execute bits are set.
uint32_t SetNewFileModeIn(int folder, std::string_view name, bool executable, std::optional<uint32_t> newFileBits);
// The permission bits (0777 at most) a file made in `folder` with the mode 0666 gets now:
// what this process's umask, or the folder's default access list, leaves of 0666. None
// when they cannot be told.
std::optional<uint32_t> NewFileBitsIn(int folder);
// Makes one folder (mode 0777 less the umask); 183 when something is there already.
uint32_t MakeDirectoryIn(int folder, std::string_view name);
// A folder made by MakeFolderIn, and what stands at its name then, opened.
struct MadeFolder {
  OwnedFolder folder;  // what stands at the name once it is made, opened as ResolveFolder opens it
  // Win32 number: of the making (183 where something stood at the name before), or, where
  // `created`, of the opening.
  uint32_t error = 0;
  bool created = false;  // a folder was made at the name
  // The folder opened is the very one this call made, as told on the open folder itself.
  bool made = false;
};
// Makes the folder `name` in the open folder `folder` (mode 0777 less the umask, or as the
// folder's default access list has it), then opens what stands at that name (no link
// followed, no mount crossed). Linux has no call that makes a folder and opens it in one
// step: between the two, anyone who may write `folder` could rename another folder to the
// name, this account's own among them. So `made` holds only where the folder opened
// shows, on its descriptor, that it is the one made here: it is this account's own and
// empty, and where the file system stamps birth times by this machine's clock and keeps
// them (not through an overlay, nor one whose times another machine stamps), it was born
// no earlier than a reading of the coarse clock taken before the folder was made (rounded
// down to 10 ms, for file systems that keep birth times in such steps); elsewhere the
// folder is made with the sticky bit as well, which it must show, and which is then taken
// off the folder held (it keeps the mode it would have had). A folder that shows less is
// opened all the same (`made` false): the caller judges it as one it found there.
MadeFolder MakeFolderIn(int folder, std::string_view name);
// Removes the empty folder `made` (by identity) from the open folder `folder`, where it
// stands at `name` or, renamed since within that folder, wherever it stands there now
// (found by listing the folder, where it may be read): the folder a run made there itself
// (MakeFolderIn), taken away again. Nothing else is removed: not a file, a link or another
// folder at the name, nor the folder where it holds anything (145). 0 once removed; 2
// where it stands nowhere in `folder`.
uint32_t RemoveMadeFolderIn(int folder, std::string_view name, const FileIdentity& made);
// For tests: called by MakeFolderIn with the folder and the name right after it made the
// folder, before it opens it (another account renaming a folder there, say). Empty: none.
// Not to be changed while a MakeFolderIn runs.
void SetFolderMadeHookForTesting(std::function<void(int folder, const std::string& name)> hook);
// Stores `target` as given in a new symbolic link; 183 when something is there.
uint32_t MakeSymbolicLinkIn(int folder, std::string_view name, const std::string& target);
// Renames the entry `fromName` of `fromFolder` to `toName` in `toFolder` in one step,
// replacing a file or link there, then flushes `toFolder` so that the rename outlasts a
// crash.
uint32_t RenameIn(int fromFolder, std::string_view fromName, int toFolder, std::string_view toName);
// Gives the regular file `fromName` of the open folder the name `toName` there in its
// place, never replacing what stands at `toName` (183, and both stay as they were); where
// the file system cannot refuse to replace in a rename, by a second name and the removal
// of the first (a link at `fromName` or anything but a regular file is then refused: 5).
uint32_t RenameNewIn(int folder, std::string_view fromName, std::string_view toName);
// Tests: RenameNewIn (and the moves of FileFunctions.h that may not replace) take the way
// of a file system that cannot refuse to replace in a rename (false), or the rename that
// refuses (true, the default).
void UseRenameNoReplaceForTesting(bool use);
bool RenameNoReplaceInUse();
// Gives the regular file `fromName` of `fromFolder` the second name `toName` in
// `toFolder` (one volume): both names then lead to the same file. 183 when something
// stands at `toName`; a link at `fromName` is not followed (5).
uint32_t LinkIn(int fromFolder, std::string_view fromName, int toFolder, std::string_view toName);
// Flushes the open folder's entries to the disk.
uint32_t SyncFolder(int folder);

// One pread / pwrite of at most `size` bytes at `offset`, resumed after interruptions.
// Offsets beyond 2^63 - 1 fail with 87.
Transferred ReadAt(int descriptor, uint64_t offset, void* data, uint64_t size);
Transferred WriteAt(int descriptor, uint64_t offset, const void* data, uint64_t size);
// Copies all that the open file `source` holds, from its start, to the open file `target`
// from its start; 0 or the Win32 error (112 when the target takes no more).
uint32_t CopyWhole(int source, int target);
// Sets the file's length, cutting or extending it.
uint32_t SetFileSize(int descriptor, uint64_t size);
// Flushes the file's data and size to the disk.
uint32_t SyncFile(int descriptor);
// Starts writing the bytes [offset, offset + size) of the open file (a size of 0: to its
// end) to the disk without waiting for them, so that a later SyncFile or SyncFileSystemOf
// finds little left to do. Where the system cannot, it does nothing: only those two say
// that the bytes are on the disk.
void StartWriteback(int descriptor, uint64_t offset, uint64_t size);
// Flushes everything written on the file system that holds the open folder `folder`
// (every file's data and size, every folder's entries, whoever wrote them) to the disk,
// in one step. A folder opened to list (OpenFolderToListIn) also reports a failure to
// write back any file there since it was opened; one opened only to reach entries from is
// opened again for the flush, which reports only what no one has been told yet.
uint32_t SyncFileSystemOf(int folder);
// Sets the owner's execute bit, and the group's and others' where they may read; or
// clears every execute bit.
uint32_t SetExecutable(int descriptor, bool executable);
// Gives the open file the permission bits of `model` (FileAttributes::mode: who may read,
// write and run it; other bits are ignored), or without a model keeps its own; either way
// others may not write it.
uint32_t SetPermissionBits(int descriptor, std::optional<uint32_t> model);
// The attributes of the open file itself.
uint32_t GetAttributesOfOpen(int descriptor, FileAttributes& attributes);

}  // namespace Vell::Platform
