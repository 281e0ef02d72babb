// The running program's own process id, whether its standard output or input is a
// terminal, and a bounded read of its standard input.
//
// Thread-safety: may be called from any thread; keeps no state. Only one thread should
// read the standard input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vell::Platform {

uint32_t GetCurrentProcessId();

// True when standard output goes to a terminal (so a line may be redrawn in place).
bool StandardOutputIsTerminal();
// True when standard input comes from a terminal (so a user is there to be asked).
bool StandardInputIsTerminal();

enum class InputReadResult {
  kTerminated,  // `terminator` was read; `out` ends with it
  kEnded,       // the input ended first
  kTooLong,     // `maxBytes` were read without the terminator
  kTimedOut,    // the time was up first
  kFailed,      // the input could not be read
};

// Reads the standard input into `out` until `terminator` has been read, the input ends,
// `maxBytes` bytes have been read, or `timeoutMs` milliseconds (a steady clock) have
// passed. Never reads more than `maxBytes`; what follows the terminator in the same read
// is kept in `out`.
InputReadResult ReadStandardInput(std::string& out, size_t maxBytes, uint32_t timeoutMs,
                                  const std::string& terminator);

}  // namespace Vell::Platform
