/*
 * Checks how Win32 error numbers become patcher failures: the code, the message and the number of
 * diagnostic fields. One table drives the explicit form, and the lines after it cover the form
 * that takes the thread's last error and the disk-space test.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/platform/ErrorText.h"
#include "base/PatchFileSystem.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {
namespace {

TEST(FailureFromWin32Error, MapsSystemErrorsToPatcherCodesWithTheSystemText) {
  struct Case {
    uint32_t error;
    int32_t code;
    const char* message;  // null: only the code is checked
  };
  // Several numbers share a code, such as 32, 33 and 1224 for FileLocked. The texts are those of
  // the system's own errors, so 112 must read as "No space left on device".
  const Case cases[] = {
      {2, PatchErrors::FileNotFound, "Error code 2: No such file or directory"},
      {3, PatchErrors::FileNotFound, nullptr},
      {5, PatchErrors::AccessDenied, "Error code 5: Permission denied"},
      {32, PatchErrors::FileLocked, "Error code 32: Text file busy"},
      {33, PatchErrors::FileLocked, nullptr},
      {1224, PatchErrors::FileLocked, nullptr},
      {39, PatchErrors::NoDiskSpace, nullptr},
      {112, PatchErrors::NoDiskSpace, "Error code 112: No space left on device"},
      {1295, PatchErrors::NoDiskSpace, "Error code 1295: Disk quota exceeded"},
      {995, PatchErrors::Cancelled, nullptr},
      {1117, PatchErrors::CorruptData, "Error code 1117: Input/output error"},
      {1392, PatchErrors::CorruptData, nullptr},
      {1393, PatchErrors::CorruptData, nullptr},
      {170, PatchErrors::Unspecified, "Error code 170: Device or resource busy"},
      {145, PatchErrors::Unspecified, "Error code 145: Directory not empty"},
      // A number the system has no text for keeps an empty message part.
      {4242, PatchErrors::Unspecified, "Error code 4242: "},
  };
  for (const Case& c : cases) {
    // No path: no diagnostics, whatever the code.
    Failure failure = FailureFromWin32Error(c.error, std::string());
    EXPECT_EQ(failure.GetCode(), c.code) << c.error;
    if (c.message != nullptr) {
      EXPECT_STREQ(failure.GetMessage(), c.message) << c.error;
    }
    EXPECT_EQ(failure.GetFields().at("errorCode").AsInt(), static_cast<int64_t>(c.error));
    // A zero code is left out of the fields, so such a failure has 2 of them and the others have
    // 3.
    EXPECT_EQ(failure.GetFields().contains("failureCode_int"), c.code != 0);
    EXPECT_EQ(failure.GetFields().size(), c.code != 0 ? 3u : 2u) << c.error;
  }
  // The overload without a number reads the last error, so it must be set just before the call.
  SetLastError(112);
  EXPECT_EQ(FailureFromWin32Error("").GetCode(), PatchErrors::NoDiskSpace);
  // An exceeded quota (1295) counts as a full disk too.
  EXPECT_TRUE(PatchErrors::IsNoDiskSpace(FailureFromWin32Error(1295, "")));
  EXPECT_FALSE(PatchErrors::IsNoDiskSpace(FailureFromWin32Error(5, "")));
}

}  // namespace
}  // namespace Vell
