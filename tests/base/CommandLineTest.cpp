#include "base/platform/CommandLine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Memory.h"
#include "base/PlatformString.h"
#include "base/Utf8Decoder.h"
#include "base/platform/Environment.h"
#include "base/platform/ErrorText.h"
#include "base/platform/Process.h"

namespace Vell {
namespace {

TEST(CommandLine, HoldsTheProgramAndItsArguments) {
  CommandLineArgsPtr arguments = GetCommandLineArgs();
  ASSERT_TRUE(arguments);
  ASSERT_GE(arguments->count, 1);
  std::string program = arguments->values[0];
  EXPECT_NE(program.find("base_tests"), std::string::npos) << program;
  // Every argument the test program was started with, in order, however it was started.
  const std::vector<std::string> started = testing::internal::GetArgvs();
  ASSERT_EQ(static_cast<size_t>(arguments->count), started.size());
  for (int32_t i = 0; i < arguments->count; ++i) EXPECT_EQ(arguments->values[i], started[i]) << i;
}

// The argument that marks a run of this binary started by the test below.
constexpr char kChildMarker[] = "--vell-command-line-child";

// Started again by ReplacesBytesThatAreNotUtf8 with arguments that are not all UTF-8;
// in an ordinary run it checks the arguments CTest gave.
TEST(CommandLine, EveryArgumentIsUtf8) {
  CommandLineArgsPtr arguments = GetCommandLineArgs();
  ASSERT_TRUE(arguments);
  int32_t marker = -1;
  for (int32_t i = 0; i < arguments->count; ++i) {
    EXPECT_TRUE(Text::IsValidUtf8CString(arguments->values[i])) << i;
    if (std::strcmp(arguments->values[i], kChildMarker) == 0) marker = i;
  }
  if (marker < 0) return;
  ASSERT_EQ(arguments->count, marker + 4);
  EXPECT_STREQ(arguments->values[marker + 1], "gr\xC3\xBC\xC3\x9F");
  // Each byte that belongs to no valid sequence becomes one U+FFFD.
  EXPECT_STREQ(arguments->values[marker + 2],
               "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_STREQ(arguments->values[marker + 3], "");
}

TEST(CommandLine, ReplacesBytesThatAreNotUtf8) {
  auto child = ProcessSpawn("/proc/self/exe", nullptr,
                            {"--gtest_filter=CommandLine.EveryArgumentIsUtf8",
                             kChildMarker, "gr\xC3\xBC\xC3\x9F", "a\xC0\xAF" "b\xE2\x82", ""},
                            false);
  ASSERT_TRUE(child.Succeeded()) << child.GetFailure().GetMessage();
  ASSERT_EQ(ProcessWait(child.GetValue().get(), 60000), kProcessEnded);
  int32_t exitCode = -1;
  ASSERT_EQ(ProcessGetExitCode(child.GetValue().get(), &exitCode), kProcessExitCodeReady);
  EXPECT_EQ(exitCode, 0);
}

TEST(CommandLine, FreeReleasesListsBuiltByTheirOwners) {
  // An owner builds a list the same way (the launcher does for the client's entry
  // point) and frees it with the same call; the sanitizer reports any block left.
  CommandLineArgs built;
  built.count = 2;
  built.values = static_cast<char**>(Memory::Malloc(2, sizeof(char*)));
  ASSERT_NE(built.values, nullptr);
  built.values[0] = Memory::StrDup("program");
  built.values[1] = Memory::StrDup("--");
  FreeCommandLineArgs(&built);
  EXPECT_EQ(built.count, 0);
  EXPECT_EQ(built.values, nullptr);

  CommandLineArgs arrayOnly;
  arrayOnly.values = static_cast<char**>(Memory::Malloc(1, sizeof(char*)));
  FreeCommandLineArgs(&arrayOnly);
  FreeCommandLineArgs(&arrayOnly);  // nothing left: nothing happens
  FreeCommandLineArgs(nullptr);
}

TEST(Environment, ReadsPresentNonEmptyVariables) {
  PlatformString value("unchanged");
  // PATH is set for every test process; an absent or empty variable leaves `out` alone.
  ASSERT_TRUE(GetEnvironmentVariable("PATH", value));
  EXPECT_GT(value.Length(), 0u);
  EXPECT_STREQ(value.Data(), std::getenv("PATH"));

  PlatformString untouched("unchanged");
  EXPECT_FALSE(GetEnvironmentVariable("VELL_SURELY_NOT_SET_ANYWHERE", untouched));
  EXPECT_FALSE(GetEnvironmentVariable(nullptr, untouched));
  EXPECT_STREQ(untouched.Data(), "unchanged");
}

TEST(Environment, SetsAndRemovesVariables) {
  constexpr char kName[] = "VELL_ENVIRONMENT_TEST_VARIABLE";
  PlatformString value;
  ASSERT_TRUE(SetEnvironmentVariable(kName, "first"));
  ASSERT_TRUE(SetEnvironmentVariable(kName, "second"));
  ASSERT_TRUE(GetEnvironmentVariable(kName, value));
  EXPECT_STREQ(value.Data(), "second");
  ASSERT_TRUE(SetEnvironmentVariable(kName, nullptr));
  EXPECT_EQ(std::getenv(kName), nullptr);

  for (const char* name : {static_cast<const char*>(nullptr), "", "A=B"}) {
    SetLastError(0);
    EXPECT_FALSE(SetEnvironmentVariable(name, "x"));
    EXPECT_EQ(GetLastError(), Win32Error::InvalidParameter);
  }
  EXPECT_EQ(std::getenv("A"), nullptr);
}

}  // namespace
}  // namespace Vell
