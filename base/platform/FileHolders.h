// Who holds a file and who may touch it: the facts behind the patcher's lock and access
// diagnostics (base/FileDiagnostics.h), and the holder of a lock a program waits for.
//
// Writing a file fails busy here when a running program was started from it, so the
// holder of a file is first a process whose program is that file, and otherwise a
// process that has it open. The holder of a lock is a process with a lock on the file
// through one of its open files (a whole-file lock, or one on a range of an open file
// description). Processes are found through /proc; those whose details this user may not
// read are passed over, and when none is found nobody is named.
//
// The functions keep no state and may be called from any thread. Scanning the processes
// costs a few system calls per process and open file: it is meant for failure paths.
#pragma once

#include <cstdint>
#include <string>

#include "base/platform/Folder.h"

namespace Vell::Platform {

struct FileHolder {
  uint32_t processId = 0;
  std::string programPath;    // the program the process runs, as the system names it
  double runningSeconds = 0;  // since the process started
};

// The holder of the file at `path` (see above); false when none is found.
bool FindFileHolder(const std::string& path, FileHolder& holder);

// A process that holds a lock on the file or folder `file` (see above); false when none
// is found.
bool FindLockHolder(const FileIdentity& file, FileHolder& holder);

struct FileOwnership {
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
};

// The owner, group and mode of `path` itself (a link in the last component is not
// followed); false when the path cannot be examined.
bool GetFileOwnership(const std::string& path, FileOwnership& ownership);

// The user id this process acts as.
uint32_t GetEffectiveUserId();

}  // namespace Vell::Platform
