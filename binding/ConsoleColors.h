// The colours of console output: ANSI 256-colour foreground escapes by what they mark.
// Constants; any thread.
#pragma once

#include <cstdint>

namespace Vell::ConsoleColor {

enum Index : uint32_t {
  kReset = 0,        // ends a failure's text
  kNullOrBool = 1,
  kInteger = 2,
  kFloat = 3,
  kBlob = 4,
  kString = 5,       // strings, and integers too large to show as numbers
  kAfterScalar = 6,  // written after every scalar and key
  kKey = 7,
  kFailure = 8,
};

inline constexpr const char* kTexts[] = {
    "\x1b[0m",         "\x1b[38;5;31m",  "\x1b[38;5;158m", "\x1b[38;5;158m", "\x1b[38;5;183m",
    "\x1b[38;5;223m",  "\x1b[38;5;245m", "\x1b[38;5;245m", "\x1b[38;5;124m",
};

inline const char* Text(Index index) { return kTexts[index]; }

}  // namespace Vell::ConsoleColor
