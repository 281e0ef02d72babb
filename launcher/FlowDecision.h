// The launcher's flow decision: which of its flows a run performs (permission repair,
// install, uninstall, or the self-update check that ends in the hand-over to the client
// component), and the two predicates the decision and the start-up share.
//
// Stateless; any thread.
#pragma once

#include <string>

#include "base/CommandLineOptions.h"

namespace Vell {

// True when both --uninstall-product and --uninstall-patchline have values (an option
// given without "=" does not count).
bool HasUninstallArgs(const Arguments& arguments);

// False for an uninstall (HasUninstallArgs); else true when the client component is
// missing at `componentPath`. A component that cannot be examined counts as missing and
// is not reported.
bool ShouldInstall(const std::string& componentPath, const Arguments& arguments);

}  // namespace Vell
