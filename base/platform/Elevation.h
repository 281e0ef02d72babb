// Running a program with administrator rights.
//
// RunElevated starts a program through the installed Elevator, by default one that asks
// through pkexec (or starts the program directly when this process is elevated already),
// and can wait for it to end. The arguments travel as a vector from end to end: no shell
// and no command line to be parsed again. The start is logged with the program's path
// only; its arguments may hold secrets and are never logged.
//
// SetElevator is for tests and is called before elevated programs are started.
#pragma once

#include <memory>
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
};

// Null restores the default elevator. The elevator is not owned.
void SetElevator(Elevator* elevator);

// Starts the program elevated. With `wait`, waits for it to end and fails unless it ended
// with exit code 0; the handle of the ended process is returned on success.
MaybeType<Failure, std::unique_ptr<ProcessHandle>> RunElevated(
    const std::string& executable, const std::string& workingFolder,
    const std::vector<std::string>& arguments, bool wait);

}  // namespace Vell
