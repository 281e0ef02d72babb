// Running a program with administrator rights.
//
// RunElevated starts a program through the installed Elevator, by default one that asks
// through the system's pkexec, /usr/bin/pkexec (or starts the program directly when this
// process is elevated already), and can wait for it to end. The default elevator starts
// only a program that nobody but root and this account can change or could have put where
// it stands (ChangeableByOthers), by its path without links, where each link on the way
// to it is one that nobody else could have put there (base/platform/TrustedPath.h);
// anything else it refuses, naming what others can change or the link, and starts
// nothing. Without /usr/bin/pkexec it starts nothing (a pkexec elsewhere on
// the PATH is never started) and fails saying that no way to ask for administrator
// rights is installed, and what to do instead (kNoElevatorText). The arguments travel as
// a vector from end to end: no shell and no command line to be parsed again. The start
// is logged with the program's path only; its arguments are never logged. Secrets go to
// the program's standard input (RunElevatedWithInput), never into its arguments.
//
// SetElevator is for tests and is called before elevated programs are started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/MaybeType.h"
#include "base/platform/Process.h"

namespace Vell {

class Elevator {
 public:
  virtual ~Elevator() = default;
  // Starts `executable` with `arguments` in `workingFolder` with administrator rights.
  virtual MaybeType<Failure, std::unique_ptr<ProcessHandle>> Start(
      const std::string& executable, const std::string& workingFolder,
      const std::vector<std::string>& arguments) = 0;
  // The same with `input` on the program's standard input (ProcessSpawnWithInput). An
  // elevator that cannot hand input on starts nothing for a non-empty `input` and fails.
  virtual MaybeType<Failure, std::unique_ptr<ProcessHandle>> StartWithInput(
      const std::string& executable, const std::string& workingFolder,
      const std::vector<std::string>& arguments, const std::string& input);
  // Why this elevator can start nothing here (no way to ask for the rights is
  // installed), or nothing when it can try.
  virtual std::optional<Failure> Unavailable() const { return std::nullopt; }
};

// The program the default elevator asks through.
inline constexpr char kPkexecPath[] = "/usr/bin/pkexec";

// The failure text of an elevation that no installed program can ask for.
inline constexpr char kNoElevatorText[] =
    "No way to ask for administrator rights is installed (no /usr/bin/pkexec): run as root, or with "
    "--disable-elevation and a folder this account may write";

// The exit codes of an elevator that did not start the program because the user
// declined or may not elevate. pkexec asks for the administrator's password and then
// becomes the program it starts: the process id, and the standard input it was given,
// are then the program's. When the user declines, or may not elevate, it ends with exit
// code 126 or 127 without starting the program; the program's input is then left unread
// (ProcessInputPending).
inline bool IsElevationDeclinedExitCode(int32_t exitCode) { return exitCode == 126 || exitCode == 127; }

// The user for whom pkexec made this process root: the user id that pkexec leaves in
// $PKEXEC_UID. pkexec starts its program with an environment of its own making, and
// only root can start a process of root's with an environment of its choosing, so no
// other user can set it. No value for a
// process that is not root, when the variable is missing or names root, or when it is not
// a plain decimal user id.
std::optional<uint32_t> ElevatingUser();

// Whether the name a program was opened by must still lead to the file held: it must where
// the program is to be started by that name; it need not where the file held is what
// already runs (this program's own update may have put a new release at the name since).
enum class ItsName { kMustLeadToIt, kMayLeadElsewhere };

// What of the program in the open file `program` accounts other than root and `account`
// can change, or could have put where it stands, in words ("the folder /opt/x may be
// written by others"); empty when nothing. Judged on the file held, and on the folders on
// the way to the name it was opened by, held one by one from the root of the file system
// down and judged on their own descriptors: every one owned by root or `account`, the name
// in the last leading to that very file (as `itsName` asks), and the file theirs and
// written by no one else. No folder on the way may be written by others, except one with
// the sticky bit (as /tmp), which keeps them from taking out what is not theirs but not
// from putting in what they can rename from elsewhere: in it only a folder that they may
// not write is on the way (moving a folder into another asks for write on the folder
// itself), never the file. A copy in memory sealed against every change
// (FileImage::SealedCopy) that root or `account` made has nothing others can change.
std::string ChangeableByOthers(int program, std::optional<uint32_t> account,
                               ItsName itsName = ItsName::kMustLeadToIt);

// A program that runs as root runs what anyone who may change its file, or rename it or a
// folder on the way to it, put there. For a process that runs as root, by the same rule
// the default elevator applies before it asks pkexec: the failure that ends it before it
// does anything, naming what of the program it runs accounts other than root (and, in a
// program pkexec started, the account that asked for it, ElevatingUser) can change, and
// what to run instead; nothing when there is nothing of it theirs to change, and for any
// process that does not run as root. What is judged is the program this process runs: one
// that the system did not start itself but through another program (the dynamic loader,
// "ld.so <program>", which maps whatever file it is given) is refused, naming both. So is
// one started by a name through a link that another account could have put there (one
// the trusted walk does not follow, base/platform/TrustedPath.h), naming the link: that
// link chose which program runs.
std::optional<Failure> RefuseRunningAsRootAProgramOthersMayChange();

// Null restores the default elevator. The elevator is not owned.
void SetElevator(Elevator* elevator);

// Starts the program elevated. With `wait`, waits for it to end and fails unless it ended
// with exit code 0; the handle of the ended process is returned on success.
MaybeType<Failure, std::unique_ptr<ProcessHandle>> RunElevated(
    const std::string& executable, const std::string& workingFolder,
    const std::vector<std::string>& arguments, bool wait);
// RunElevated with `input` waiting on the program's standard input (at most
// kProcessInputLimit bytes); the handle keeps the pipe open as ProcessSpawnWithInput does.
MaybeType<Failure, std::unique_ptr<ProcessHandle>> RunElevatedWithInput(
    const std::string& executable, const std::string& workingFolder,
    const std::vector<std::string>& arguments, const std::string& input, bool wait);

}  // namespace Vell
