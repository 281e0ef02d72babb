// How a program is started elevated (see base/platform/Elevation.h).
//
// pkexec takes a path and starts, as root, whatever that path names once the user has
// agreed: so the default elevator starts only a program that nobody but root and this
// account can change or could have put where it stands, the file itself and every folder
// on the way to it, by its path without links (a link on the way followed only where
// nobody else could have put it, base/platform/TrustedPath.h).

#include "base/platform/Elevation.h"

#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/LogHook.h"
#include "base/platform/ErrorText.h"
#include "base/platform/Folder.h"
#include "base/platform/FolderPermissions.h"
#include "base/platform/TrustedPath.h"

namespace Vell {

namespace {

using Platform::kNoFile;
using Platform::OwnedFile;
using Platform::OwnedFolder;

// Whether a file or folder of `owner` is no other account's to change: root's, or
// `account`'s.
bool Trusted(uid_t owner, std::optional<uint32_t> account) { return owner == 0 || (account && owner == *account); }

// Whether accounts other than the owner may write a file or folder of `mode` (under an
// access list the group bits are its mask, which bounds every entry but the owner's and
// the others').
bool OthersMayWrite(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

// Why the entry `entry` of the folder `folder`, which others may write, could be theirs to
// have put there.
std::string PutThereByOthers(const std::string& folder, const std::string& entry) {
  return "the folder " + folder + " may be written by others, who could have put " + entry +
         " there (a sticky bit keeps them from taking out what is not theirs, not from putting it in)";
}

// What of the file at `canonical` (an absolute path without links), or of a folder on the
// way to it, accounts other than root and `account` can change, or could have put where
// it stands, in words; empty when nothing. The folders are held one by one from the root
// of the file system down, each judged on its own descriptor and the next opened from it
// without following a link. A folder others may write lets them rename what is in it;
// with its sticky bit they may not take out what is not theirs, but they may still put in
// anything of root's or `account`'s that they can rename from elsewhere: any file, and a
// folder that they may write (moving a folder into another asks for write on the folder
// itself). So in a sticky folder that others may write only a folder that they may not
// write is on the way, and never the file. With `held` (an open file), the file judged is
// the one held: the name must still lead to it where `itsName` asks so, and may lead
// elsewhere (or nowhere) where what is held is what runs.
std::string ChangeableAt(const std::string& canonical, int held, std::optional<uint32_t> account, ItsName itsName) {
  if (canonical.empty() || canonical[0] != '/' || canonical == "/") return canonical + " is no regular file";
  OwnedFolder at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string path = "/";
  std::string stickyAbove;  // the folder that holds `path`, where others may write it (sticky)
  for (size_t start = 1;;) {
    struct stat info;
    if (!at.IsOpen() || fstat(at.Get(), &info) != 0) return path + " cannot be looked at";
    if (!Trusted(info.st_uid, account)) return path + " belongs to the user with the id " + std::to_string(info.st_uid);
    const bool othersWrite = OthersMayWrite(info.st_mode);
    if (othersWrite && !stickyAbove.empty()) return PutThereByOthers(stickyAbove, path);
    if (othersWrite && (info.st_mode & S_ISVTX) == 0) return "the folder " + path + " may be written by others";
    const size_t end = canonical.find('/', start);
    const std::string name = canonical.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string next = (path == "/" ? "" : path) + "/" + name;
    struct stat entry;
    const bool named = !name.empty() && fstatat(at.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (end == std::string::npos && held != kNoFile) {
      struct stat file;
      if (fstat(held, &file) != 0) return next + " cannot be looked at";
      const bool leadsToIt = named && file.st_dev == entry.st_dev && file.st_ino == entry.st_ino;
      if (!leadsToIt && itsName == ItsName::kMustLeadToIt) {
        return named ? next + " is no longer the file that runs" : next + " cannot be looked at";
      }
      // What runs is the file held, whatever its name leads to now; nobody else put it
      // there while every folder on the way to its name kept them out.
      entry = file;
    } else if (!named) {
      return next + " cannot be looked at";
    }
    if (S_ISLNK(entry.st_mode)) return next + " has become a link";
    if (end == std::string::npos) {
      if (!S_ISREG(entry.st_mode)) return next + " is no regular file";
      if (!Trusted(entry.st_uid, account)) {
        return next + " belongs to the user with the id " + std::to_string(entry.st_uid);
      }
      if (othersWrite) return PutThereByOthers(path, next);
      return OthersMayWrite(entry.st_mode) ? "the file " + next + " may be written by others" : std::string();
    }
    if (!S_ISDIR(entry.st_mode)) return next + " is no folder";
    at = OwnedFolder(openat(at.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The folder is judged as it is held, next round.
    stickyAbove = othersWrite ? path : std::string();
    path = next;
    start = end + 1;
  }
}

// Whether the open `file` is a copy in memory sealed against every change, made by root or
// `account` (a program started from checked bytes, FileImage::SealedCopy).
bool SealedByTrusted(int file, std::optional<uint32_t> account) {
  constexpr int kUnchangeable = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;
  const int seals = fcntl(file, F_GET_SEALS);
  struct stat info;
  return seals >= 0 && (seals & kUnchangeable) == kUnchangeable && fstat(file, &info) == 0 &&
         Trusted(info.st_uid, account);
}

// An address in the image of the program this process runs: the first object the dynamic
// loader lists is the program, however it was started; 0 when none is listed.
uintptr_t ProgramImageAddress() {
  uintptr_t address = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
          *static_cast<uintptr_t*>(found) = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
          break;
        }
        return 1;
      },
      &address);
  return address;
}

// The file mapped at `address` in this process, as the system lists its mappings: its
// device, number and path; no value when no file is mapped there or the list cannot be read.
struct MappedFile {
  unsigned major = 0;
  unsigned minor = 0;
  uint64_t inode = 0;
  std::string path;
};
std::optional<MappedFile> FileMappedAt(uintptr_t address) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return std::nullopt;
  std::optional<MappedFile> found;
  char line[PATH_MAX + 256];
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    MappedFile file;
    int pathAt = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*x %x:%x %" SCNu64 " %n", &start, &end, &file.major,
                    &file.minor, &file.inode, &pathAt) < 5 ||
        address < start || address >= end) {
      continue;
    }
    file.path = line + pathAt;
    while (!file.path.empty() && file.path.back() == '\n') file.path.pop_back();
    if (file.inode != 0) found = std::move(file);
    break;
  }
  std::fclose(maps);
  return found;
}

// Why the program this process runs is not the file `program` that the system started
// (/proc/self/exe, shown as `shown`), in words, with the path of what it runs in `runs`;
// empty when it is that file. Started through the dynamic loader ("ld.so <program>"), the
// system started the loader, which mapped the program itself: what runs then was never
// judged. A file is the same by its device and number, or, where a file system lists
// another device for its mapping (an overlay), by the path the system shows for both.
std::string StartedThroughAnother(int program, const std::string& shown, std::string& runs) {
  const std::optional<MappedFile> mapped = FileMappedAt(ProgramImageAddress());
  if (!mapped) return "what it runs cannot be told";
  runs = mapped->path;
  struct stat file;
  if (fstat(program, &file) != 0) return "its file cannot be looked at";
  if ((major(file.st_dev) == mapped->major && minor(file.st_dev) == mapped->minor && file.st_ino == mapped->inode) ||
      mapped->path == shown) {
    return std::string();
  }
  return "it was started through " + shown + ", which runs whatever file it is given";
}

// The path the system was given to start this process's program by (as exec took it,
// relative to the folder the process started in where it is relative); empty where it
// cannot be told.
std::string StartedByName() {
  const char* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return name == nullptr ? std::string() : std::string(name);
}

// The path to start `executable` by as root: the file it names, by a path without links,
// when only root and this account can change that file and every folder on the way to it
// (pkexec takes a path, and starts whatever it names once the user has agreed), and each
// link on the way is one that nobody else could have put there (WalkTrustedPath); else
// why not, naming what others can change, or the link.
MaybeType<Failure, std::string> ElevationPath(const std::string& executable) {
  std::string why;
  std::string resolved;
  if (executable.empty() || executable[0] != '/') {
    why = "its path is not absolute";
  } else {
    const Platform::TrustedPath walked = Platform::WalkTrustedPath(executable);
    if (walked.refused) {
      return Failure(static_cast<int32_t>(Win32Error::AccessDenied),
                     "Not starting {path} with administrator rights: {link}", executable,
                     Platform::NotFollowedText(*walked.refused));
    }
    if (walked.error != 0) {
      why = "it cannot be found";
    } else {
      resolved = walked.real;
      why = ChangeableAt(resolved, kNoFile, static_cast<uint32_t>(geteuid()), ItsName::kMustLeadToIt);
    }
  }
  if (why.empty()) return resolved;
  return Failure(static_cast<int32_t>(Win32Error::AccessDenied),
                 "Not starting {path} with administrator rights: {why}, so whoever may change it could put another "
                 "program in its place; run it as root, or from a folder that only root and you may write",
                 executable, why);
}

class PkexecElevator : public Elevator {
 public:
  MaybeType<Failure, std::unique_ptr<ProcessHandle>> Start(
      const std::string& executable, const std::string& workingFolder,
      const std::vector<std::string>& arguments) override {
    if (Permissions::IsElevated()) {
      return ProcessSpawn(executable.c_str(), workingFolder.c_str(), arguments, false);
    }
    return ProcessSpawn(Pkexec().c_str(), workingFolder.c_str(), PkexecArguments(executable, arguments), false);
  }
  MaybeType<Failure, std::unique_ptr<ProcessHandle>> StartWithInput(
      const std::string& executable, const std::string& workingFolder,
      const std::vector<std::string>& arguments, const std::string& input) override {
    if (Permissions::IsElevated()) {
      return ProcessSpawnWithInput(executable.c_str(), workingFolder.c_str(), arguments, input);
    }
    // pkexec keeps its standard input for the program it becomes.
    return ProcessSpawnWithInput(Pkexec().c_str(), workingFolder.c_str(), PkexecArguments(executable, arguments),
                                 input);
  }
  std::optional<Failure> Unavailable() const override {
    if (Permissions::IsElevated() || !Pkexec().empty()) return std::nullopt;
    return Failure(static_cast<int32_t>(Win32Error::NotSupported), kNoElevatorText);
  }

 private:
  // The system's pkexec, by its own path (never one found on the PATH, which whoever
  // sets the environment chooses); empty when it is not installed.
  static std::string Pkexec() { return access(kPkexecPath, X_OK) == 0 ? kPkexecPath : std::string(); }

  static std::vector<std::string> PkexecArguments(const std::string& executable,
                                                  const std::vector<std::string>& arguments) {
    std::vector<std::string> pkexecArguments;
    pkexecArguments.reserve(arguments.size() + 1);
    pkexecArguments.push_back(executable);
    pkexecArguments.insert(pkexecArguments.end(), arguments.begin(), arguments.end());
    return pkexecArguments;
  }
};

PkexecElevator g_default_elevator;
std::atomic<Elevator*> g_elevator{nullptr};

}  // namespace

MaybeType<Failure, std::unique_ptr<ProcessHandle>> Elevator::StartWithInput(
    const std::string& executable, const std::string& workingFolder, const std::vector<std::string>& arguments,
    const std::string& input) {
  if (!input.empty()) return Failure(87, "This elevator cannot give a program its input");
  return Start(executable, workingFolder, arguments);
}

std::optional<uint32_t> ElevatingUser() {
  if (!Permissions::IsElevated()) return std::nullopt;
  const char* text = std::getenv("PKEXEC_UID");
  if (text == nullptr || *text == '\0') return std::nullopt;
  uint64_t id = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return std::nullopt;
    id = id * 10 + static_cast<uint64_t>(*at - '0');
    // Above the largest user id, and never -1, which stands for no user.
    if (id >= UINT32_MAX) return std::nullopt;
  }
  if (id == 0) return std::nullopt;
  return static_cast<uint32_t>(id);
}

std::string ChangeableByOthers(int program, std::optional<uint32_t> account, ItsName itsName) {
  if (SealedByTrusted(program, account)) return std::string();
  std::string path = Platform::ShownPathOf(program);
  if (path.empty()) return "the program's path cannot be told";
  // The system marks the name of a file that was removed, or renamed over, since it was
  // opened; what stands at the name now is judged against the file held.
  constexpr std::string_view kGone = " (deleted)";
  struct stat named;
  if (path.ends_with(kGone) && lstat(path.c_str(), &named) != 0) path.resize(path.size() - kGone.size());
  return ChangeableAt(path, program, account, itsName);
}

std::optional<Failure> RefuseRunningAsRootAProgramOthersMayChange() {
  if (!Permissions::IsElevated()) return std::nullopt;
  // The link of this process's program leads to the file it runs, not to its name.
  const OwnedFile program(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  std::string path;
  std::string why;
  if (!program.IsOpen()) {
    path = "this program";
    why = "its file cannot be opened";
  } else {
    path = Platform::ShownPathOf(program.Get());
    const std::optional<uint32_t> asked = ElevatingUser();
    // A self-update may put a new release at the program's name while this one starts: what
    // is judged is what runs.
    why = ChangeableByOthers(program.Get(), asked, ItsName::kMayLeadElsewhere);
    // The file the system started may be a loader that runs another: that one is judged
    // by nothing above.
    std::string runs;
    const std::string through = why.empty() ? StartedThroughAnother(program.Get(), path, runs) : std::string();
    if (!through.empty()) {
      return Failure(static_cast<int32_t>(Win32Error::AccessDenied),
                     "Not running {path} as root: {why}, and so without the check of who may change what runs; as "
                     "root, start the program by its own path",
                     runs.empty() ? path : runs, through);
    }
  }
  if (why.empty()) {
    // The name the system was given to start it by: a link on the way that another account
    // could have put there chose what runs (another of root's programs, or an old copy).
    const std::string startedBy = StartedByName();
    if (startedBy.empty()) return std::nullopt;
    const Platform::TrustedPath walked = Platform::WalkTrustedPath(startedBy);
    if (!walked.refused) return std::nullopt;
    return Failure(static_cast<int32_t>(Win32Error::AccessDenied), "Not running {path} as root: {link}", startedBy,
                   Platform::NotFollowedText(*walked.refused));
  }
  return Failure(static_cast<int32_t>(Win32Error::AccessDenied),
                 "Not running {path} as root: {why}, so whoever may change it could have put another program in its "
                 "place; as root, run a copy kept in a folder that only root may write, and leave this one to the "
                 "accounts that may change it",
                 path, why);
}

void SetElevator(Elevator* elevator) { g_elevator.store(elevator); }

MaybeType<Failure, std::unique_ptr<ProcessHandle>> RunElevated(
    const std::string& executable, const std::string& workingFolder,
    const std::vector<std::string>& arguments, bool wait) {
  return RunElevatedWithInput(executable, workingFolder, arguments, std::string(), wait);
}

MaybeType<Failure, std::unique_ptr<ProcessHandle>> RunElevatedWithInput(
    const std::string& executable, const std::string& workingFolder,
    const std::vector<std::string>& arguments, const std::string& input, bool wait) {
  LogHook::Write(Log::ALWAYS, Log::Channel::DBG, "Running elevated process '%s' with args: <redacted>",
             executable.c_str());
  Elevator* elevator = g_elevator.load();
  if (elevator == nullptr) elevator = &g_default_elevator;
  if (std::optional<Failure> unavailable = elevator->Unavailable()) return std::move(*unavailable);
  // The system's elevator starts a program as root by its path: only by one that nobody
  // but root and this account can change.
  std::string program = executable;
  if (elevator == &g_default_elevator) {
    MaybeType<Failure, std::string> path = ElevationPath(executable);
    if (path.Failed()) return path.TakeFailure();
    program = path.TakeValue();
  }
  auto started = input.empty() ? elevator->Start(program, workingFolder, arguments)
                               : elevator->StartWithInput(program, workingFolder, arguments, input);
  if (started.Failed()) {
    return Failure("ShellExecuteExW failed with error {error_code}",
                   static_cast<uint32_t>(started.GetFailure().GetCode()));
  }
  std::unique_ptr<ProcessHandle> process = started.TakeValue();
  if (!wait) return process;

  const int32_t waited = ProcessWait(process.get(), kProcessWaitForever);
  if (waited != kProcessEnded) {
    return Failure("Failed to wait on process: Error {error_code}", waited);
  }
  int32_t exitCode = -1;
  const int32_t status = ProcessGetExitCode(process.get(), &exitCode);
  if (status != kProcessExitCodeReady) {
    return Failure("Failed to get process exit code: Error {error_code}", status);
  }
  if (exitCode != 0) {
    return Failure("Process exited with non-zero exit code {exitCode}", exitCode);
  }
  return process;
}

}  // namespace Vell
