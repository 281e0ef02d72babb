// The launcher's `patch` command: one patch run from the command line.
//
//   VellClientServices patch <manifest URL> <install folder> <public key file> [options]
//
// It brings the install folder to the release the manifest URL names (installing it
// into an empty or missing folder), checking the manifest's signature with the public
// key (DER or PEM, RSA of at least 2048 bits). While the run goes, a progress bar (redrawn in place on a
// terminal, a line per tenth otherwise) shows the run's percentage and bytes
// (launcher/ProgressLine.h); a --seed-bundles folder that is not there is named on the
// standard error; at the end the
// run's own summary gives the bytes fetched against the bytes changed, the files written,
// deleted and kept, the files of the install, the time taken and that of each phase,
// and what the verifications found (--verify asks the run to compare the install with
// the release once it is done). A run that leaves files the release does not list, in an
// install folder it does not take for the install's own, ends with a line on standard
// error that names the first of them, says why and how the folder is claimed
// (`patch --repair`); that alone changes no exit code. Any refusal or failure prints the
// failure's text as the last line on standard error and gives a non-zero exit code;
// nothing is ever asked of the user. Arguments it cannot use (a manifest URL that is not http, https or file://
// or whose file name is no release ID, a key file that is a folder, a pipe, a device,
// larger than 64 KiB or no RSA public key of at least 2048 bits, an install folder that
// is a file) exit with 2; messages show at
// most the first 200 characters of an argument. Everything the command writes goes out on its own "Progress" thread, so an
// output that takes nothing holds up no thread of the run.
//
// The patch database and the local copy of the manifest live beside the install folder
// (<install folder>.patchdb and <install folder>.manifest), so the install holds exactly
// the release's files; while a run works on the install it holds <database>.lock, and a
// second run on the same install fails at once. A run whose downloads get nowhere for
// five minutes fails with the last download failure. PatchCommandUsage() lists the
// options.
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
