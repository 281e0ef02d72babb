// The launcher's `patch` command: one patch run from the command line.
//
//   VellClientServices patch <manifest URL> <install folder> <public key file> [options]
//
// It brings the install folder to the release the manifest URL names (installing it
// into an empty or missing folder), checking the manifest's signature with the public
// key (DER or PEM, RSA of at least 2048 bits); it shows a progress bar while the run goes
// and the run's own summary at the end. The patch database and the local copy of the
// manifest live beside the install folder (<install folder>.patchdb and <install
// folder>.manifest); a second run on the same install fails at once. PatchCommandUsage()
// lists the options. Arguments it cannot use exit with 2; any other refusal or failure
// prints the failure's text as the last line on standard error and gives a non-zero exit
// code; nothing is ever asked of the user.
//
// Thread-safety: RunPatchCommand blocks its caller for the whole run; the progress hook
// is called on the run's threads, one call at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "patching/progress/ProgressTracker.h"

namespace Vell::Launcher {

struct PatchCommandHooks {
  // Called after the command's own progress display with every progress state.
  std::function<void(const PatchProgress::ProgressState& state)> onProgress;
};

// The usage text that `--help` prints.
std::string PatchCommandUsage();

// Runs the command on its arguments (those after the word "patch"); the exit code: 0 on
// success, 1 when the run or the verification failed, 2 for unusable arguments.
int RunPatchCommand(const std::vector<std::string>& arguments, const PatchCommandHooks& hooks = {});

}  // namespace Vell::Launcher
