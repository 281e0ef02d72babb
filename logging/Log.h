// The program's logger: one process-wide sink for every log line.
//
// A log call names a level and a mask of channels and gives a printf-style message:
//
//   Log::Write(Log::WARN, Log::Channel::DBG, "RemotingServer: %s", reason);
//
// The logger drops the call at once when the level is below its minimum level (WARN
// by default) or when a channel is muted (XTR by default); that test costs two
// comparisons and no formatting. Otherwise it formats the text once (at most 8191
// characters), stamps it with the local time and hands the record to every attached
// log target (logging/LogTarget.h) whose own level and channel filters admit it, in
// the order the targets were attached.
//
// Channels are three-letter codes, one bit each in a 64-bit mask: DBG, GEN, XTR, PRF,
// MEM, DSK, NET and TST are built in (bits 0 to 7), followed by STR (bit 8), the channel
// of structured messages. RegisterChannel adds more, up to 64.
//
// The logger comes into being with the first log call or the first file logger
// (logging/FileLogger.h), together with its built-in standard-error and debugger targets
// (logging/ConsoleLogTargets.h); the last file logger tears it down, and a later log
// call starts a fresh one with the default settings. While it runs, the messages of
// base/ (base/LogHook.h) reach it too.
//
// Thread-safety: every function may be called from any thread. Records reach the
// targets one at a time, in the order in which the calls took the logger's lock.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/LogHook.h"

namespace Vell::Log {

// The levels (Log::Level) and the built-in channels (Log::Channel) are defined in
// base/LogHook.h, which base/ code reports through.

// The unit handed to targets: the local time of the call, its level and channels, and
// the formatted message, which is valid during the call only.
struct LogRecord {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t millisecond = 0;
  int32_t level = 0;
  uint64_t channels = 0;
  const char* message = "";
};

// A record stamped with the local time now.
LogRecord MakeLogRecord(int level, uint64_t channels, const char* message);

// The longest message a record carries; longer texts are cut.
inline constexpr uint32_t kMaxMessageLength = 8191;

void Write(int level, uint64_t channels, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void WriteV(int level, uint64_t channels, const char* format, va_list arguments);

// The logger's minimum level and muted channels. Reading or writing them starts the
// logger when there is none.
void SetLevel(int level);
int GetLevel();
void SetMutedChannels(uint64_t channels);
uint64_t GetMutedChannels();

// The mask of a three-character code, registering the code when it is new; 0 when all
// 64 channels are taken or the code is not three characters long.
uint64_t RegisterChannel(const char* code);
// The mask of "STR".
uint64_t GetStructuredChannel();
// The code of channel bit `index` ("???" for a bit not registered).
const char* GetChannelCode(int index);

// Starts the logger when there is none.
void CreateLogger();
// Called by each file logger as it is made and destroyed: the last release tears the
// logger down (its targets are detached; the next log call starts a new logger).
void AddLoggerReference();
void ReleaseLogger();

// The file name of the program's executable ("<unknown>" when it cannot be read).
const char* GetModuleName();

}  // namespace Vell::Log
