// Environment variables of the process.
//
// Thread-safety: GetEnvironmentVariable may be called from any thread as long as nothing
// changes the environment meanwhile. SetEnvironmentVariable is for single-threaded
// moments (start-up, tests): the C library gives no safe way to change the environment
// while other threads read it.
#pragma once

#include <string>

#include "base/PlatformString.h"

namespace Vell {

// Copies the value of the variable `name` into `out`. False when the variable is absent
// or empty, or its value cannot be copied; `out` is then left as it was.
bool GetEnvironmentVariable(const char* name, PlatformString& out);

// The path of the program file `name` in the first folder of PATH that holds one, or the
// empty text when no folder does (or PATH is unset). Empty entries of PATH are skipped.
std::string FindProgramOnPath(const std::string& name);

// Sets the variable `name` to `value`, or removes it when `value` is null. False (last
// error 87) for a null or empty name or one that holds '='.
bool SetEnvironmentVariable(const char* name, const char* value);

}  // namespace Vell
