// The running program's own process id, and whether its standard output is a terminal.
//
// Thread-safety: may be called from any thread; keeps no state.
#pragma once

#include <cstdint>

namespace Vell::Platform {

uint32_t GetCurrentProcessId();

// True when standard output goes to a terminal (so a line may be redrawn in place).
bool StandardOutputIsTerminal();

}  // namespace Vell::Platform
