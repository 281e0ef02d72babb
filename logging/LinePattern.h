// Line patterns: how a text-writing log target turns a record into one line.
//
// A pattern is text in which '#' and a letter stand for a part of the record:
//
//   #D  local date and time of the record, 2019-09-23T10:15:30.123
//   #E  the program's executable file name
//   #G  the record's channel codes joined with ';' (DBG;GEN), empty for no channel
//   #H  seconds since start-up, 000012.345
//   #L  the level text, six characters wide: "  OKAY", "  WARN", " ERROR", "ALWAYS"
//   #M  the message
//   #T  the id of the calling thread, eight upper-case hexadecimal digits
//
// '#' and any other character stands for that character ("##" gives "#"); a '#' that
// ends the pattern is kept as text. Every line ends with exactly one line end.
//
// All functions write into the caller's buffer and allocate nothing; they may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logging/Log.h"

namespace Vell::Log {

// The size of the stack buffers that targets render lines into.
inline constexpr size_t kLineBufferSize = 8192;

// Renders `record` with `pattern` into `buffer` (at least 2 bytes): the line, cut to fit
// when needed, always ends with a line end and a NUL. Returns the line's length.
size_t ExpandLinePattern(char* buffer, size_t size, const char* pattern,
                         const LogRecord& record);

// What "#H" shows for `seconds`: "%06d.%03d" of the whole seconds and of the seconds
// times 1000 (single precision, truncated) modulo 1000; cut to fit `size` with its NUL.
// Returns the length.
size_t FormatSecondsSinceStart(char* buffer, size_t size, float seconds);

// "%04d-%02d-%02dT%02d:%02d:%02d.%03d" of the seven time fields.
void FormatTimestamp(char* buffer, size_t size, int32_t year, int32_t month, int32_t day,
                     int32_t hour, int32_t minute, int32_t second, int32_t millisecond);

// The codes of the set bits from bit 0 upward, separated by ';'.
void ChannelMaskToText(char* buffer, size_t size, uint64_t mask);

// The six-character text of a level.
const char* LevelText(int level);

}  // namespace Vell::Log
