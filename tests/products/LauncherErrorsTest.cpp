/*
 * Checks that numeric error codes turn into fixed texts and that a failure carries such a text as
 * a field, apart from its own code.
 */
#include "products/LauncherErrors.h"

#include <gtest/gtest.h>

#include <string>

namespace Vell {
namespace {

// A missing field becomes a text of its own, so the comparison shows it and the end iterator is
// never dereferenced.
std::string ErrorCodeField(const Failure& failure) {
  auto it = failure.GetFields().find(kLauncherErrorCodeField);
  return it == failure.GetFields().end() ? std::string("(none)") : it->second.text;
}

TEST(LauncherErrors, TextsOfEveryCodeAndUnknownOnes) {
  EXPECT_STREQ(LauncherErrorCodeToString(LauncherErrorCode::DeclinedUAC),
               "LauncherErrorCode::DeclinedUAC");
  EXPECT_STREQ(LauncherErrorCodeToString(1), "LauncherErrorCode::SystemSettingsMissing");
  EXPECT_STREQ(LauncherErrorCodeToString(0), "LauncherErrorCode::Unknown");
  EXPECT_STREQ(LauncherErrorCodeToString(9), "LauncherErrorCode::Unknown");
  EXPECT_STREQ(PatchErrorsToString(2), "PatchErrors::NoDiskSpace");
  EXPECT_STREQ(PatchErrorsToString(13), "PatchErrors::InvalidArgument");
  EXPECT_STREQ(PatchErrorsToString(0), "PatchErrors::Unspecified");
  // 13 still has a name and 14 has none: numbers past the last one share the fallback text with 0
  // and -1.
  EXPECT_STREQ(PatchErrorsToString(14), "PatchErrors::Unspecified");
  EXPECT_STREQ(PatchErrorsToString(-1), "PatchErrors::Unspecified");
}

TEST(LauncherErrors, SettingTheCodeTwiceKeepsTheSecondAndContextKeepsIt) {
  Failure failure(0, "Invalid url");
  SetLauncherErrorCode(LauncherErrorCode::ClientConfigInvalid, failure);
  EXPECT_EQ(ErrorCodeField(failure), "LauncherErrorCode::ClientConfigInvalid");
  // An unknown code replaces the earlier text too, so no outdated code remains on the failure.
  SetLauncherErrorCode(0, failure).AddContext("CheckForSelfUpdate failed.");
  EXPECT_EQ(ErrorCodeField(failure), "LauncherErrorCode::Unknown");
  EXPECT_EQ(failure.GetCode(), 0);
  SetErrorCodeText(kUninstallProductIsRunning, failure);
  EXPECT_EQ(ErrorCodeField(failure), "UninstallErrors::ProductIsRunning");
}

}  // namespace
}  // namespace Vell
