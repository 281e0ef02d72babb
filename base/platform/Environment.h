// Environment variables of the process.
//
// Thread-safety: may be called from any thread; the process does not change its
// environment while it runs.
#pragma once

#include "base/PlatformString.h"

namespace Vell {

// Copies the value of the variable `name` into `out`. False when the variable is absent
// or empty, or its value cannot be copied; `out` is then left as it was.
bool GetEnvironmentVariable(const char* name, PlatformString& out);

}  // namespace Vell
