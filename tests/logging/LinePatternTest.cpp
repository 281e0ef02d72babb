/*
 * Checks how a log record and a pattern become one line of text, and how the helpers format
 * channels, timestamps and seconds since start. Most cases build a record with fixed fields and
 * expand it through a helper that also checks the terminating null, then compare the whole line.
 * The rest call the formatting helpers directly with small buffers to pin down where text is cut.
 */
#include "logging/LinePattern.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/Thread.h"
#include "tests/logging/TextShape.h"

namespace Vell::Log {
namespace {

// The one-digit month, minute and millisecond make missing zero padding show: "#D" must give 09,
// 05 and 007.
LogRecord MakeRecord(int level, uint64_t channels, const char* message) {
  LogRecord record;
  record.year = 2019;
  record.month = 9;
  record.day = 23;
  record.hour = 10;
  record.minute = 5;
  record.second = 30;
  record.millisecond = 7;
  record.level = level;
  record.channels = channels;
  record.message = message;
  return record;
}

std::string Render(const char* pattern, const LogRecord& record, size_t size = kLineBufferSize) {
  // Filled with a non-zero byte, so that a null found at `length` was written by the expansion and
  // was not there before.
  std::string buffer(size, '\x7f');
  size_t length = ExpandLinePattern(buffer.data(), size, pattern, record);
  EXPECT_EQ(buffer[length], '\0');
  return buffer.substr(0, length);
}

TEST(LinePattern, ExpandsItems) {
  // Levels are right-aligned to six characters, and a line end is added only where the message has
  // none. An unknown item loses its '#', "##" gives one '#', and a lone '#' at the end stays.
  struct Case {
    const char* pattern;
    int level;
    uint64_t channels;
    const char* message;
    const char* line;
  } cases[] = {
      {"#L| #M", ERROR, 0, "x", " ERROR| x\n"},
      {"#L", OKAY, 0, "", "  OKAY\n"},
      {"#L", WARN, 0, "", "  WARN\n"},
      {"#L", ALWAYS, 0, "", "ALWAYS\n"},
      {"#M", WARN, 0, "ends with a line end\n", "ends with a line end\n"},
      {"#G", WARN, Channel::DBG | Channel::GEN, "", "DBG;GEN\n"},
      {"[#G]", WARN, 0, "", "[]\n"},
      {"#G", WARN, Channel::STR | Channel::TST, "", "TST;STR\n"},
      {"#Q ## #", WARN, 0, "", "Q # #\n"},
      {"#D| #M", WARN, 0, "m", "2019-09-23T10:05:30.007| m\n"},
      {"", WARN, 0, "", "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Render(c.pattern, MakeRecord(c.level, c.channels, c.message)), c.line)
        << c.pattern;
  }
}

TEST(LinePattern, PrintsProcessAndThreadParts) {
  const LogRecord record = MakeRecord(WARN, 0, "m");
  char thread[16];
  std::snprintf(thread, sizeof(thread), "%08X", GetCurrentThreadId());
  EXPECT_EQ(Render("#T", record), std::string(thread) + "\n");
  EXPECT_EQ(Render("#E", record), std::string(GetModuleName()) + "\n");
  // The value changes from call to call, so only its shape can be compared.
  EXPECT_TRUE(HasShape(Render("#H", record), "######.###\n")) << Render("#H", record);
}

TEST(LinePattern, SecondsSinceStartKeepTheirMillisecondsPastTheIntRange) {
  struct Case {
    float seconds;
    const char* text;
  } const cases[] = {
      {0.0f, "000000.000"},
      {12.25f, "000012.250"},
      {1000.5f, "001000.500"},
      // 24.8 days and more: the product no longer fits an int. In single precision
      // 2200000.5 * 1000 is 2200000512.
      {2200000.5f, "2200000.512"},
  };
  for (const Case& c : cases) {
    char text[32];
    EXPECT_EQ(FormatSecondsSinceStart(text, sizeof(text), c.seconds), std::strlen(c.text));
    EXPECT_STREQ(text, c.text) << c.seconds;
  }
  // Room for four characters and the null: "000012.250" is cut to "0000", and the length returned
  // counts what was stored, not the full text.
  char cut[5];
  EXPECT_EQ(FormatSecondsSinceStart(cut, sizeof(cut), 12.25f), 4u);
  EXPECT_STREQ(cut, "0000");
}

TEST(LinePattern, CutsLongLinesAndKeepsTheLineEnd) {
  const std::string message(100, 'm');
  const LogRecord record = MakeRecord(ERROR, 0, message.c_str());
  for (size_t size : {size_t{2}, size_t{3}, size_t{10}, size_t{50}}) {
    const std::string line = Render("#L| #M", record, size);
    EXPECT_EQ(line.size(), size - 1) << size;
    EXPECT_EQ(line.back(), '\n') << size;
  }
  // The head " ERROR| " takes 8 of the 10 bytes, the line end and the null the other two, so
  // nothing of the message fits.
  EXPECT_EQ(Render("#L| #M", record, 10), " ERROR| \n");
}

TEST(LinePattern, ChannelTextStopsWhenTheBufferIsFull) {
  // "DBG;GEN" and its null fill the 8 bytes exactly, so NET is left out along with its separator.
  char text[8];
  ChannelMaskToText(text, sizeof(text), Channel::DBG | Channel::GEN | Channel::NET);
  EXPECT_STREQ(text, "DBG;GEN");
  // An empty mask must still overwrite the text left by the call before.
  ChannelMaskToText(text, sizeof(text), 0);
  EXPECT_STREQ(text, "");
  char stamp[32];
  FormatTimestamp(stamp, sizeof(stamp), 2020, 1, 2, 3, 4, 5, 6);
  EXPECT_STREQ(stamp, "2020-01-02T03:04:05.006");
}

}  // namespace
}  // namespace Vell::Log
