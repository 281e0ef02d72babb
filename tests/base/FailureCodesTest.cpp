/*
 * Pins the patch error numbers to their names and checks the ready-made failure for a cancelled
 * operation. The name lookup has to cope with any 32-bit value, and the cancelled failure has to
 * carry its code both directly and as a field.
 */
#include "base/FailureCodes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace Vell {
namespace {

TEST(PatchErrors, NamesEveryCodeAndUnknownOutsideTheTable) {
  struct Case {
    int32_t code;
    const char* name;
  };
  // The value 14 is the first past InvalidArgument, and the negative values check that a signed
  // code cannot slip below the start of the table.
  const Case cases[] = {
      {PatchErrors::Unspecified, "Unspecified"},
      {PatchErrors::Cancelled, "Cancelled"},
      {PatchErrors::NoDiskSpace, "NoDiskSpace"},
      {PatchErrors::AccessDenied, "AccessDenied"},
      {PatchErrors::FileNotFound, "FileNotFound"},
      {PatchErrors::DownloaderConnection, "DownloaderConnection"},
      {PatchErrors::DownloaderClientError, "DownloaderClientError"},
      {PatchErrors::DownloaderServerError, "DownloaderServerError"},
      {PatchErrors::DownloaderAuthorization, "DownloaderAuthorization"},
      {PatchErrors::DownloadedCorruptData, "DownloadedCorruptData"},
      {PatchErrors::CorruptData, "CorruptData"},
      {PatchErrors::AddressResolution, "AddressResolution"},
      {PatchErrors::FileLocked, "FileLocked"},
      {PatchErrors::InvalidArgument, "InvalidArgument"},
      {14, "Unknown"},
      {-1, "Unknown"},
      {std::numeric_limits<int32_t>::min(), "Unknown"},
  };
  for (const Case& c : cases) EXPECT_STREQ(PatchErrors::ToString(c.code), c.name) << c.code;
  EXPECT_EQ(PatchErrors::InvalidArgument, 13);
}

// GetMessage yields a char pointer, so the final EXPECT_EQ compares addresses where EXPECT_STREQ
// compares characters.
TEST(PatchErrors, CancelledFailureHasCodeOneAndStaticText) {
  Failure cancelled = MakeCancelledFailure();
  EXPECT_EQ(cancelled.GetCode(), 1);
  EXPECT_STREQ(cancelled.GetMessage(), "Cancelled");
  ASSERT_EQ(cancelled.GetFields().size(), 1u);
  EXPECT_EQ(cancelled.GetFields().at("failureCode_int").AsInt(), 1);
  // The text is the shared literal, so every cancelled failure points at the same one.
  EXPECT_EQ(cancelled.GetMessage(), MakeCancelledFailure().GetMessage());
}

}  // namespace
}  // namespace Vell
