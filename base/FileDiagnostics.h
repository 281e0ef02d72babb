// Lock and access diagnostics: what a file-in-use or access-denied failure of the patch
// file system learns about its cause before it travels up to the logs and error screens.
//
// FailureFromWin32Error (base/PatchFileSystem.h) calls DescribeFileLock for
// failures it gives the code FileLocked and DescribeFileAccess for AccessDenied; nothing
// else needs them. Both only add to the failure: its code never changes, and what cannot
// be found out is left out. Both do nothing for an empty path (transfers, which know no
// path).
//
// Safe on any thread; the failure belongs to the caller. The lock diagnosis scans the
// running processes (base/platform/FileHolders.h), so both are for failure paths only.
#pragma once

#include <string>

#include "base/Failure.h"

namespace Vell {

// Names the process that holds the file, when one is found: the context "File is locked
// by process {process} with PID {pid} which started {started:.3f} secs ago" goes in front
// of the message, and "process" (program file name), "pid" and "started" (seconds) join
// the fields.
void DescribeFileLock(Failure& failure, const std::string& path);

// Adds the fields "path"; "userSid" (the effective user id); "userElevation" ("full"
// when the process runs as root, else "default") and "userAdmin" (runs as root); and,
// when the path can be examined, "sddl": its owner, group and mode as
// "O:<uid>G:<gid>M:<mode as ls shows it>" ("O:0G:0M:-rw-r--r--"). The message is
// unchanged. Integrity levels have no counterpart here and get no field.
void DescribeFileAccess(Failure& failure, const std::string& path);

}  // namespace Vell
