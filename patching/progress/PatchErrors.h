// PatchErrors: the patcher's failure codes (base/FailureCodes.h, where every layer sees
// them) and the patcher's own classification of its failures.
#pragma once

#include "base/Failure.h"
#include "base/FailureCodes.h"

namespace Vell::PatchErrors {

// True when the failure's code is NoDiskSpace: the install flows tell the user to free
// space rather than to retry.
inline bool IsNoDiskSpace(const Failure& failure) { return failure.GetCode() == NoDiskSpace; }

}  // namespace Vell::PatchErrors
