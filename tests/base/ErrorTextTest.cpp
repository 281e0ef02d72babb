/*
 * Checks how errno values become Win32 error numbers, how the last error is kept, and which text a
 * number yields. Most tests plant an error through errno or SetLastError, read it back with
 * GetLastError, and compare the number or its text, usually against strerror. Both sources belong
 * to the calling thread, so the read must come before anything else that could change errno.
 */
#include "base/platform/ErrorText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "base/platform/ErrnoMapping.h"

namespace Vell {
namespace {

// GetErrorText hands back the buffer it was given, so the string has to be built before the local
// array goes out of scope.
std::string TextFor(uint32_t code) {
  char buffer[256];
  return GetErrorText(code, buffer, sizeof buffer);
}

TEST(ErrorText, ErrnoValuesReachOutputsAsWin32Numbers) {
  struct Case {
    int errnoValue;
    uint32_t win32;
  };
  const Case cases[] = {
      {0, 0},        {ENOENT, 2},   {ENOTDIR, 3},  {EACCES, 5},     {EPERM, 5},
      {EISDIR, 5},   {EBADF, 6},    {ETXTBSY, 32}, {ENOSPC, 112},   {EEXIST, 183},
      {EINTR, 10004}, {EAGAIN, 10035}, {ECONNREFUSED, 10061}, {EILSEQ, 1113},
  };
  for (const Case& c : cases) {
    errno = c.errnoValue;
    // Read into a local first, so that nothing the assertion runs can disturb errno before the
    // value is taken.
    uint32_t code = GetLastError();
    EXPECT_EQ(code, c.win32) << "errno " << c.errnoValue;
  }
}

TEST(ErrorText, ErrnoWithoutCounterpartKeepsItsText) {
  errno = ENOLINK;
  uint32_t code = GetLastError();
  EXPECT_EQ(code, Win32Error::FromErrno(ENOLINK));
  EXPECT_EQ(TextFor(code), std::strerror(ENOLINK));
}

TEST(ErrorText, SetLastErrorIsReadBackUnchanged) {
  // Numbers with an errno of their own, numbers that share an errno text with another
  // number, and numbers the system knows nothing of.
  const uint32_t codes[] = {0,   2,    3,     5,     33,         127,
                            183, 1113, 10022, 10035, 11001, 0x20000000u | ENOENT, 0xDEADBEEF};
  for (uint32_t code : codes) {
    SetLastError(code);
    uint32_t read = GetLastError();
    EXPECT_EQ(read, code);
  }
}

TEST(ErrorText, NextFailureReplacesAnErrorThatWasSet) {
  SetLastError(Win32Error::LockViolation);
  // The errno stored after SetLastError has to win, otherwise the stale LockViolation would hide
  // the newer failure.
  errno = EACCES;
  uint32_t code = GetLastError();
  EXPECT_EQ(code, Win32Error::AccessDenied);
}

TEST(ErrorText, LastErrorBelongsToItsThread) {
  SetLastError(Win32Error::PathNotFound);
  uint32_t other = 0;
  // The join puts the other thread's SetLastError before the read below, so one slot shared by
  // both threads would show DiskFull there.
  std::thread([&] {
    SetLastError(Win32Error::DiskFull);
    other = GetLastError();
  }).join();
  uint32_t mine = GetLastError();
  EXPECT_EQ(mine, Win32Error::PathNotFound);
  EXPECT_EQ(other, Win32Error::DiskFull);
}

TEST(ErrorText, TextsComeFromTheSystemOrTheFallback) {
  EXPECT_EQ(TextFor(2), std::strerror(ENOENT));
  // Number to text is not the inverse of errno to number: ENOTDIR gives 3, yet 3 reads as the
  // ENOENT text.
  EXPECT_EQ(TextFor(3), std::strerror(ENOENT));
  EXPECT_EQ(TextFor(5), std::strerror(EACCES));
  EXPECT_EQ(TextFor(10061), std::strerror(ECONNREFUSED));
  EXPECT_EQ(TextFor(Win32Error::SocketInvalidArgument), std::strerror(EINVAL));
  EXPECT_NE(TextFor(Win32Error::HostNotFound), "Failed to get error text");
  EXPECT_EQ(TextFor(127), "Failed to get error text");
  EXPECT_EQ(TextFor(0x20000000u | 4000), "Failed to get error text");
  EXPECT_EQ(TextFor(0xFFFFFFFFu), "Failed to get error text");
}

TEST(ErrorText, TextIsCutToTheBufferAndErrnoSurvives) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  errno = EEXIST;
  // A size of 6 holds five characters and the NUL, so the fallback text is cut to "Faile" and byte
  // 6 keeps its 'x'.
  EXPECT_EQ(GetErrorText(123456, buffer, 6), buffer);
  EXPECT_STREQ(buffer, "Faile");
  EXPECT_EQ(buffer[6], 'x');
  EXPECT_EQ(errno, EEXIST);

  buffer[0] = 'y';
  // With size 0 there is no room even for a NUL, so the buffer must stay untouched.
  EXPECT_EQ(GetErrorText(2, buffer, 0), buffer);
  EXPECT_EQ(buffer[0], 'y');
  EXPECT_EQ(GetErrorText(2, nullptr, 256), nullptr);
}

TEST(ErrorText, LastErrorTextDescribesTheLastError) {
  char buffer[256];
  errno = ENOSPC;
  GetLastErrorText(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, std::strerror(ENOSPC));
}

}  // namespace
}  // namespace Vell
