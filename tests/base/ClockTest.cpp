#include "base/platform/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "base/platform/TimeText.h"

namespace Vell {
namespace {

TEST(Clock, CountsNanosecondTicksForward) {
  EXPECT_EQ(Clock::QueryFrequency(), 1000000000);
  EXPECT_EQ(Clock::Frequency(), Clock::QueryFrequency());
  double before = Clock::NowMilliseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double afterMs = Clock::NowMilliseconds();
  double afterSeconds = Clock::NowSeconds();
  double lastMs = Clock::NowMilliseconds();
  EXPECT_GE(before, 0.0);
  EXPECT_GE(afterMs - before, 20.0);
  // The seconds are the same clock: read between two readings of the milliseconds, they
  // lie between them (up to the rounding of the two divisions).
  EXPECT_GE(afterSeconds * 1000.0, afterMs - 1e-6);
  EXPECT_LE(afterSeconds * 1000.0, lastMs + 1e-6);
  EXPECT_EQ(Clock::StartCounter(), Clock::StartCounter());
}

TEST(Stopwatch, ShowsAccumulatedTicksUntilStarted) {
  struct Case {
    int64_t accumulatedTicks;
    int32_t milliseconds;
  };
  const Case cases[] = {
      {0, 0},
      {1999999, 1},  // truncated toward zero
      {-1999999, -1},
      {1500000000, 1500},
      // Beyond the int32 range the result is held at the limit instead of wrapping.
      {int64_t{30} * 24 * 3600 * 1000000000, std::numeric_limits<int32_t>::max()},
      {-int64_t{30} * 24 * 3600 * 1000000000, std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : cases) {
    Stopwatch stopwatch;
    stopwatch.accumulatedTicks = c.accumulatedTicks;
    EXPECT_EQ(stopwatch.ElapsedMilliseconds(), c.milliseconds) << c.accumulatedTicks;
  }
}

TEST(Stopwatch, RunsFromTheFirstStart) {
  Stopwatch stopwatch;
  stopwatch.accumulatedTicks = 1000000000;
  const int64_t before = Clock::QueryCounter();
  stopwatch.Start();
  int64_t started = stopwatch.startTicks;
  EXPECT_NE(started, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stopwatch.Start();  // already running: keeps its start
  EXPECT_EQ(stopwatch.startTicks, started);
  int32_t elapsed = stopwatch.ElapsedMilliseconds();
  const int64_t after = Clock::QueryCounter();
  EXPECT_GE(elapsed, 1030);
  // No more than the earlier runs and what passed around the whole run on the same clock.
  EXPECT_LE(elapsed, 1000 + (after - before) / 1000000);
}

TEST(TimeText, FormatsUtcTimesWithMilliseconds) {
  struct Case {
    int64_t milliseconds;
    const char* text;
  };
  const Case cases[] = {
      {1569273279123, "2019-09-23T21:14:39.123Z"},
      {1569273279000, "2019-09-23T21:14:39.000Z"},
      {1569273279007, "2019-09-23T21:14:39.007Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, ""},
      {-1569273279123, ""},
      {std::numeric_limits<int64_t>::min(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatIso8601Millis(c.milliseconds), c.text) << c.milliseconds;
  }
  EXPECT_EQ(FormatIso8601(1569273279), "2019-09-23T21:14:39Z");
  EXPECT_EQ(FormatIso8601(-1), "");
  // Beyond the years the calendar functions can hold.
  EXPECT_EQ(FormatIso8601(std::numeric_limits<int64_t>::max()), "");
}

TEST(TimeText, FileTimesCountFromTheUnixEpoch) {
  auto make = [](uint64_t ticks) {
    FileTime time;
    time.lowDateTime = static_cast<uint32_t>(ticks);
    time.highDateTime = static_cast<uint32_t>(ticks >> 32);
    return time;
  };
  struct Case {
    uint64_t ticks;
    int64_t milliseconds;
  };
  const Case cases[] = {
      {kUnixEpochFileTime, 0},
      {kUnixEpochFileTime + 15692732791230000ull, 1569273279123},
      {kUnixEpochFileTime + 9999, 0},  // less than one millisecond
      {kUnixEpochFileTime - 10000, -1},
      {0, -11644473600000},  // 1601-01-01
      // The largest file time is a negative signed value: the result wraps as it does.
      {~0ull, -static_cast<int64_t>(kUnixEpochFileTime + 1) / 10000},
  };
  for (const Case& c : cases) {
    FileTime time = make(c.ticks);
    EXPECT_EQ(FileTimeToUnixMilliseconds(&time), c.milliseconds) << c.ticks;
  }
  EXPECT_EQ(FileTimeToUnixMilliseconds(nullptr), 0);
}

TEST(TimeText, LocalDateTimeIsNow) {
  LocalDateTime now;
  GetLocalDateTime(now);
  int64_t unixNow = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  int32_t utcYear = std::stoi(FormatIso8601(unixNow).substr(0, 4));
  EXPECT_LE(std::abs(now.year - utcYear), 1);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_LE(now.hour, 23);
  EXPECT_LE(now.minute, 59);
  EXPECT_LE(now.second, 60);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
}

}  // namespace
}  // namespace Vell
