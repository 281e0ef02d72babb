// The running program's own identity: its process id and its executable's path.
//
// Thread-safety: may be called from any thread; keeps no state.
#pragma once

#include <cstdint>

namespace Vell::Platform {

uint32_t GetCurrentProcessId();

// Writes the executable's full path with its NUL into `buffer` of `size` bytes and
// returns its length; 0 (and the empty text when size allows) when the path cannot be
// read or does not fit.
uint32_t GetExecutablePath(char* buffer, uint32_t size);

}  // namespace Vell::Platform
