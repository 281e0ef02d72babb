// The uninstaller: the launcher role that removes one installed product, named by the
// options --uninstall-product and --uninstall-patchline, while the window shows its
// progress.
//
// RunUninstallerFlow sets the telemetry context (module "Uninstaller", with the product
// and patchline when both options have values) and starts the launcher thread
// "UninstallThread", then returns. That thread shows the progress screen in its
// uninstall mode headed "progress.uninstalling", runs the product uninstall
// (launcher/ProductUninstall.h) reporting each removed entry to the progress screen, and
// then either shows the finished screen with the uninstall's title and text, deciding no
// launcher result (closing the window on that screen ends the run with 1), or returns the
// failure as the launcher result with its "launcherErrorCode" set by its code: 1
// "UninstallErrors::ProductIsRunning", 2 "UninstallErrors::CouldNotFindProduct", any other
// "UninstallErrors::CouldNotUninstall". The UI loop then shows that error screen.
//
// The uninstall cannot be cancelled: closing the window ends the UI loop, which waits for
// "UninstallThread" to finish. Without a screen set, only the result is decided.
//
// RunUninstallerFlow runs on the launcher thread; the thread body touches the UI only
// through the screen manager's next-screen hand-over and the progress screen's locked
// setters; its result goes to the thread's runner, which records it.
#pragma once

#include <cstdint>

#include "base/CommandLineOptions.h"
#include "base/DirectoryRemoval.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "launcher/LauncherContext.h"

namespace Vell {

// What the flow decision calls for --uninstall-product and --uninstall-patchline.
FlowOutcome RunUninstallerFlow(const LauncherContext& context);

// The body of "UninstallThread", on the calling thread.
FlowOutcome RunUninstallThread(const Paths::Folders& folders, const Arguments& primary);

// The product uninstall of the two options' values. Fails with "Uninstall attempted but
// uninstall args are missing." (code 0) when either has no value, and with the context
// "Failed to uninstall" when the uninstall fails (its code kept). Logs the time it took.
MaybeType<Failure, void> RunProductUninstall(const Paths::Folders& folders, const Arguments& primary,
                                             const RemovalProgress& progress);

// The "launcherErrorCode" text of an uninstall failure's code.
const char* UninstallErrorCodeText(int32_t code);

}  // namespace Vell
