#include "base/platform/Elevation.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/LogHook.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FolderPermissions.h"

namespace Vell {

namespace {

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

// What on the way to the file at `canonical` (a path without links), or the file itself,
// others than root and this account can change, in words; empty when nothing. A folder
// others may write lets them rename what is in it, unless its sticky bit keeps them off
// what they do not own; every entry on the way is root's or this account's.
std::string ChangeableByOthers(const std::string& canonical) {
  std::string at = "/";
  for (size_t start = 1;;) {
    struct stat info;
    if (lstat(at.c_str(), &info) != 0) return at + " cannot be looked at";
    const bool last = start > canonical.size();
    if (S_ISLNK(info.st_mode)) return at + " has become a link";
    if (!TrustedOwner(info.st_uid)) return at + " belongs to the user with the id " + std::to_string(info.st_uid);
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (last) {
      if (!S_ISREG(info.st_mode)) return at + " is no regular file";
      return othersWrite ? "the file " + at + " may be written by others" : std::string();
    }
    if (!S_ISDIR(info.st_mode)) return at + " is no folder";
    if (othersWrite && (info.st_mode & S_ISVTX) == 0) return "the folder " + at + " may be written by others";
    size_t end = canonical.find('/', start);
    if (end == std::string::npos) end = canonical.size();
    at = canonical.substr(0, end);
    start = end + 1;
  }
}

// The path to start `executable` by as root: the file it names, by a path without links,
// when only root and this account can change that file and every folder on the way to it
// (pkexec takes a path, and starts whatever it names once the user has agreed); else why
// not, naming what others can change.
MaybeType<Failure, std::string> ElevationPath(const std::string& executable) {
  char resolved[PATH_MAX];
  std::string why;
  if (executable.empty() || executable[0] != '/') {
    why = "its path is not absolute";
  } else if (realpath(executable.c_str(), resolved) == nullptr) {
    why = "it cannot be found";
  } else {
    why = ChangeableByOthers(resolved);
  }
  if (why.empty()) return std::string(resolved);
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
