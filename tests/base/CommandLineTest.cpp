#include "base/platform/CommandLine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Memory.h"
#include "base/PlatformString.h"
#include "base/platform/Environment.h"

namespace Vell {
namespace {

TEST(CommandLine, HoldsTheProgramAndItsArguments) {
  CommandLineArgsPtr arguments = GetCommandLineArgs();
  ASSERT_TRUE(arguments);
  ASSERT_GE(arguments->count, 1);
  std::string program = arguments->values[0];
  EXPECT_NE(program.find("base_tests"), std::string::npos) << program;
  // CTest names the one test to run on the command line.
  bool filterSeen = false;
  for (int32_t i = 1; i < arguments->count; ++i) {
    filterSeen |= std::strncmp(arguments->values[i], "--gtest_filter=", 15) == 0;
  }
  EXPECT_TRUE(filterSeen);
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

}  // namespace
}  // namespace Vell
