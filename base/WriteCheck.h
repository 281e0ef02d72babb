// Whether a run may write what it must, asked before it changes anything, so that a run
// that could not finish stops with nothing changed: one line naming what it may not write,
// whose it is, and why. Any thread.
#pragma once

#include <string>
#include <vector>

#include "base/MaybeType.h"
#include "base/platform/Folder.h"
#include "base/platform/RemovableByOthers.h"

namespace Vell {

// Whether this process may change the entry `name` of the held folder `folder` as a run
// must: write it in place (`inPlace`, where a file stands there) and make files beside
// it, or make, replace or remove it by name (Platform::MayChangeIn). Otherwise a failure
// (AccessDenied) such as "Cannot write <what> <path>: it is root's (group users, mode
// 0644), and only root may write it", or, for an account outside the group that may
// write it, "..., and this account is not in the group users that may write it"; for an
// account that the account database lists in that group while this process does not hold
// it (the account was added after its login), that it is a member whose processes have
// the group only from its next login.
MaybeType<Failure, void> CheckMayChange(const Platform::HeldFolder& folder, const std::string& name, bool inPlace,
                                        const std::string& what);

// Whose a file or folder of `attributes` is, for such lines: "root's (group users, mode
// 0644)".
std::string Whose(const Platform::FileAttributes& attributes);

// Whether this process may add and remove entries in the held folder `folder` itself,
// which is `what` (as the installation's folder a run writes into); otherwise a failure as
// CheckMayChange's.
MaybeType<Failure, void> CheckMayWriteInto(const Platform::HeldFolder& folder, const std::string& what);

// What settles a refusal of the write rule, for its line: what the folder written into is
// to the run, and what the user may do instead of giving those others write on the folder
// refused, where that is the folder written into and where it lies above it. Each empty:
// nothing said.
struct RefusalAdvice {
  std::string what;          // "the patch database <path> goes there (--database)"
  std::string instead;       // for the folder written into itself: "remove it"
  std::string insteadAbove;  // for a folder above it: "name an install folder elsewhere"
};

// The failure (AccessDenied) for the write rule's `refusal` (base/platform/
// RemovableByOthers.h) of a write into `into`: "Nothing is written into <into>: it is
// root's (group users, mode 2775), and the members of group users could have put it where
// it stands but may not write it themselves; <what>: give them write on it, or <instead>,
// and run again"; or "...: it lies in <folder>, which is ...; ... give them write on
// <folder>, or <insteadAbove>, ..."; or, where the folder refused is the one written into
// (`refusedIsInto`) and known by another path (a link led there), "...: it leads to
// <folder>, which is ..."; or that who could have put it there cannot be told.
Failure WriteRefusalFailure(const Platform::WriteRefusal& refusal, const std::string& into,
                            const RefusalAdvice& advice = {}, bool refusedIsInto = false);

// Whether the write rule lets this process write into the held folder `folder` that the
// user or the settings named, judged from the file system's root down to it, as a run's
// install folder is judged: nobody other than this account and root may write a folder on
// its way, or those who could have put each one where it stands may write it themselves.
// The folders of `made` (by identity), which this run made itself, pass whoever could
// have put a folder at their names; any other is judged as it stands, an empty one of this
// account's as well (others could have renamed it there). Otherwise the failure of
// WriteRefusalFailure with `advice`, naming the folder refused as the system knows it
// (the folder a link the user named leads to, say).
MaybeType<Failure, void> CheckWriteRuleInto(const Platform::HeldFolder& folder,
                                            const std::vector<Platform::FileIdentity>& made = {},
                                            const RefusalAdvice& advice = {});

}  // namespace Vell
