#include "base/platform/CurrentProcess.h"

#include <unistd.h>

namespace Vell::Platform {

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace Vell::Platform
