// Whether a run may write what it must, asked before it changes anything, so that a run
// that could not finish stops with nothing changed: one line naming what it may not write,
// whose it is, and why. Any thread.
#pragma once

#include <string>

#include "base/MaybeType.h"
#include "base/platform/Folder.h"

namespace Vell {

// Whether this process may change the entry `name` of the held folder `folder` as a run
// must: write it in place (`inPlace`, where a file stands there) and make files beside
// it, or make, replace or remove it by name (Platform::MayChangeIn). Otherwise a failure
// (AccessDenied) such as "Cannot write <what> <path>: it is root's (group users, mode
// 0644), and only root may write it", or, for an account outside the group that may
// write it, "..., and this account is not in the group users that may write it".
MaybeType<Failure, void> CheckMayChange(const Platform::HeldFolder& folder, const std::string& name, bool inPlace,
                                        const std::string& what);

// Whose a file or folder of `attributes` is, for such lines: "root's (group users, mode
// 0644)".
std::string Whose(const Platform::FileAttributes& attributes);

// Whether this process may add and remove entries in the held folder `folder` itself,
// which is `what` (as the installation's folder a run writes into); otherwise a failure as
// CheckMayChange's.
MaybeType<Failure, void> CheckMayWriteInto(const Platform::HeldFolder& folder, const std::string& what);

}  // namespace Vell
