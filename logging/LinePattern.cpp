/*
 * Turns a log record into one line of text by walking a pattern and appending each piece to the
 * caller's buffer. ExpandLinePattern copies plain characters itself and hands each item letter to
 * Expand, which renders the value, mostly through a small stack buffer, and appends it with Put.
 * Nothing here holds state between calls: the write position is passed along as a moving pointer
 * and a shrinking room, so text that does not fit is cut.
 */
#include "logging/LinePattern.h"

#include <cstdio>
#include <cstring>

#include "base/IntegerDigits.h"
#include "base/Thread.h"
#include "base/platform/Clock.h"

namespace Vell::Log {

namespace {

// Appends `text` to buffer[0..room) as far as it fits, keeping one byte for a NUL.
size_t Put(char* out, size_t room, const char* text, size_t length) {
  // This test also keeps room - 1 below from wrapping round when room is 0.
  if (room <= 1) return 0;
  if (length > room - 1) length = room - 1;
  std::memcpy(out, text, length);
  return length;
}


size_t PutHex8(char* out, size_t room, uint32_t value) {
  char text[8];
  // The digits are laid down backwards from the end and fill all eight bytes, so there is no NUL
  // and the length is passed on explicitly.
  Text::PutDigitsBefore<16>(text + sizeof(text), value, 8);
  return Put(out, room, text, sizeof(text));
}

size_t Expand(char item, char* out, size_t room, const LogRecord& record) {
  switch (item) {
    case 'D': {
      char stamp[32];
      FormatTimestamp(stamp, sizeof(stamp), record.year, record.month, record.day,
                      record.hour, record.minute, record.second, record.millisecond);
      return Put(out, room, stamp, std::strlen(stamp));
    }
    case 'E': {
      const char* name = GetModuleName();
      return Put(out, room, name, std::strlen(name));
    }
    case 'G': {
      // Large enough for all 64 channels: 64 codes of 3 characters, 63 separators and the NUL make
      // 256 bytes.
      char channels[64 * 4];
      ChannelMaskToText(channels, sizeof(channels), record.channels);
      return Put(out, room, channels, std::strlen(channels));
    }
    case 'H':
      // The clock is read while the line is rendered, not taken from the record.
      return FormatSecondsSinceStart(out, room, static_cast<float>(Clock::NowSeconds()));
    case 'L':
      return Put(out, room, LevelText(record.level), 6);
    case 'M': {
      const char* message = record.message == nullptr ? "" : record.message;
      return Put(out, room, message, std::strlen(message));
    }
    case 'T':
      return PutHex8(out, room, GetCurrentThreadId());
    default:
      return Put(out, room, &item, 1);
  }
}

}  // namespace

// Each text must stay six characters long, because Expand copies six bytes without measuring.
const char* LevelText(int level) {
  switch (level) {
    case OKAY:
      return "  OKAY";
    case WARN:
      return "  WARN";
    case ERROR:
      return " ERROR";
    case ALWAYS:
      return "ALWAYS";
    default:
      return "  ????";
  }
}

size_t ExpandLinePattern(char* buffer, size_t size, const char* pattern,
                         const LogRecord& record) {
  if (buffer == nullptr || size < 2) return 0;
  // The last two bytes are kept for the line end and the NUL.
  const size_t limit = size - 2;
  size_t position = 0;
  for (const char* p = pattern == nullptr ? "" : pattern; *p != '\0' && position < limit;
       ++p) {
    // Testing p[1] keeps the step below from landing on the NUL, which the loop would then run
    // past.
    if (*p != '#' || p[1] == '\0') {
      buffer[position++] = *p;
      continue;
    }
    ++p;
    // +1: Put keeps a byte for a NUL that the line end will take instead.
    position += Expand(*p, buffer + position, limit - position + 1, record);
  }
  // A message that brings its own line end does not get a second one.
  if (position > 0 && buffer[position - 1] == '\n') {
    buffer[position] = '\0';
    return position;
  }
  buffer[position++] = '\n';
  buffer[position] = '\0';
  return position;
}

size_t FormatSecondsSinceStart(char* buffer, size_t size, float seconds) {
  if (buffer == nullptr || size == 0) return 0;
  // In 64 bits: the milliseconds pass the int range after 24.8 days, which a long-running
  // process reaches.
  const int64_t whole = static_cast<int64_t>(seconds);
  const int64_t millis = static_cast<int64_t>(seconds * 1000.0f) % 1000;
  char text[48];
  char* const end = text + sizeof(text);
  // Built from the right: 12.5 seconds gives "500", then the point, then "000012".
  char* p = Text::PutDigitsBefore<10>(end, static_cast<uint64_t>(millis < 0 ? 0 : millis), 3);
  *--p = '.';
  p = Text::PutDigitsBefore<10>(p, static_cast<uint64_t>(whole < 0 ? 0 : whole), 6);
  const size_t length = Put(buffer, size, p, static_cast<size_t>(end - p));
  buffer[length] = '\0';
  return length;
}

void FormatTimestamp(char* buffer, size_t size, int32_t year, int32_t month, int32_t day,
                     int32_t hour, int32_t minute, int32_t second, int32_t millisecond) {
  if (buffer == nullptr || size == 0) return;
  std::snprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", year, month, day, hour,
                minute, second, millisecond);
}

void ChannelMaskToText(char* buffer, size_t size, uint64_t mask) {
  if (buffer == nullptr || size == 0) return;
  size_t position = 0;
  buffer[0] = '\0';
  // Testing bit first avoids a shift by 64, which is undefined.
  for (int bit = 0; bit < 64 && (mask >> bit) != 0; ++bit) {
    if ((mask & (1ull << bit)) == 0) continue;
    const bool first = position == 0;
    const size_t needed = (first ? 0 : 1) + 3;
    // A code goes in whole or not at all: for DBG and GEN, size 8 holds "DBG;GEN", size 7 only
    // "DBG".
    if (position + needed + 1 > size) break;
    if (!first) buffer[position++] = ';';
    std::memcpy(buffer + position, GetChannelCode(bit), 3);
    position += 3;
    buffer[position] = '\0';
  }
}

}  // namespace Vell::Log
