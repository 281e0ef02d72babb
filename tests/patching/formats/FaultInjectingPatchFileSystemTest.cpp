/*
 * Checks that the fault-injecting file system counts calls per operation, fails the chosen ones
 * and cuts a chosen transfer short, while other calls reach a real file in a temporary folder.
 */
#include "tests/support/FaultInjectingPatchFileSystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/PosixPatchFileSystem.h"
#include "patching/progress/PatchErrors.h"
#include "tests/base/PatchFileSystemTestSupport.h"

namespace Vell::Testing {
namespace {

using Operation = FaultInjectingPatchFileSystem::Operation;

TEST(FaultInjectingPatchFileSystem, FailsTheChosenCallsAndCutsTransfersShort) {
  TestFolder folder(std::filesystem::temp_directory_path().string());
  ASSERT_TRUE(folder.Ok());
  PosixPatchFileSystem real;
  FaultInjectingPatchFileSystem faulty(real);
  // Starting at call 2, two calls fail: opens 2 and 3 are refused, 1 and 4 go through.
  faulty.FailCall(Operation::OpenForWriting, 2, Failure(PatchErrors::FileLocked, "held"), 2);
  faulty.FailCall(Operation::Delete, 1, Failure(PatchErrors::AccessDenied, "no"),
                  FaultInjectingPatchFileSystem::kEveryCallFromThen);
  faulty.ShortTransfer(Operation::Write, 2, 3);

  const std::string path = folder / "f";
  auto first = faulty.OpenForWriting(path);
  ASSERT_TRUE(first.Succeeded());
  EXPECT_STREQ(faulty.OpenForWriting(path).GetFailure().GetMessage(), "held");
  EXPECT_EQ(faulty.OpenForWriting(path).GetFailure().GetCode(), PatchErrors::FileLocked);
  auto fourth = faulty.OpenForWriting(path);
  ASSERT_TRUE(fourth.Succeeded());
  faulty.Close(fourth.GetValue());
  // Refused calls count as well, so two successes and two failures make 4.
  EXPECT_EQ(faulty.CallCount(Operation::OpenForWriting), 4u);

  ASSERT_TRUE(faulty.Write(first.GetValue(), 0, "whole", 5).Succeeded());
  // This is the second write, cut to 3 bytes. Those bytes do reach the disk, so the file ends as
  // "whole" followed by "abc".
  auto cut = faulty.Write(first.GetValue(), 5, "abcdef", 6);
  ASSERT_TRUE(cut.Failed());
  EXPECT_EQ(cut.GetFailure().GetCode(), PatchErrors::NoDiskSpace);
  EXPECT_STREQ(cut.GetFailure().GetMessage(), "Could only write 3 out of 6 bytes");
  faulty.Close(first.GetValue());
  EXPECT_EQ(Testing::ReadWholeFile(path), "wholeabc");

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(faulty.Delete(path).Failed());
  // The refused deletes never reached the real file.
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace Vell::Testing
