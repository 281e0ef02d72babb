/*
 * Checks how a Failure turns into an error screen: first the lookup from the error code text to a
 * descriptor, then the screen built from it. The screen tests call BuildErrorScreenContent before
 * showing the screen, and then read its keys, buttons and link, click a button, or compare the
 * rendered window with a reference image. Clicks are judged by the quit reason at the manager and
 * by what has been handed back to the launcher.
 */
#include "ui/ErrorScreen.h"

#include <gtest/gtest.h>

#include <string>

#include "products/LauncherErrors.h"
#include "tests/ui/LauncherScreensFixture.h"
#include "tests/ui/ReferenceImages.h"

namespace Vell {
namespace {

// Null leaves the code field unset, which is how the tests get a failure that names no code.
Failure WithCode(const char* code) {
  Failure failure("it went wrong");
  if (code != nullptr) SetErrorCodeText(code, failure);
  return failure;
}

TEST(ErrorScreenDescriptors, EveryKnownCodeHasItsDescriptorAndAnyOtherTheFirst) {
  // The table fixes the message key for each code. Codes that are unknown or absent, or that
  // differ only in letter case, fall back to "selfUpdateError.couldNotUpdate". Some known codes
  // share that key, so the key alone does not tell whether a row was found.
  const struct {
    const char* code;  // null: no field
    const char* messageKey;
  } cases[] = {
      {"LauncherErrorCode::SystemSettingsMissing", "selfUpdateError.repair"},
      {"LauncherErrorCode::ClientConfigRequestTimeout", "selfUpdateError.noInternet"},
      {"LauncherErrorCode::ClientConfigNoInternet", "selfUpdateError.noInternet"},
      {"LauncherErrorCode::ClientConfigRequestFailed", "selfUpdateError.updateServerDown"},
      {"LauncherErrorCode::ClientConfigMissing", "selfUpdateError.couldNotUpdate"},
      {"LauncherErrorCode::ClientConfigInvalid", "selfUpdateError.repair"},
      {"LauncherErrorCode::RepairPermissionsFailed", "repairPermissions.error"},
      {"LauncherErrorCode::DeclinedUAC", "selfUpdateError.declinedUAC"},
      {"LauncherErrorCode::Unknown", "selfUpdateError.couldNotUpdate"},
      {"PatchErrors::Unspecified", "selfUpdateError.couldNotUpdate"},
      {"PatchErrors::Cancelled", "selfUpdateError.couldNotUpdate"},
      {"PatchErrors::NoDiskSpace", "selfUpdateError.unableToAccess"},
      {"PatchErrors::AccessDenied", "selfUpdateError.unableToAccess"},
      {"PatchErrors::FileNotFound", "selfUpdateError.repair"},
      {"PatchErrors::DownloaderConnection", "selfUpdateError.noInternet"},
      {"PatchErrors::DownloaderClientError", "selfUpdateError.updateServerDown"},
      {"PatchErrors::DownloaderServerError", "selfUpdateError.updateServerDown"},
      {"PatchErrors::DownloaderAuthorization", "selfUpdateError.couldNotUpdate"},
      {"PatchErrors::DownloadedCorruptData", "selfUpdateError.couldNotUpdate"},
      {"PatchErrors::AddressResolution", "selfUpdateError.noInternet"},
      {"PatchErrors::FileLocked", "selfUpdateError.unableToAccess"},
      {"UninstallErrors::CouldNotUninstall", "uninstallError.couldNotUninstall"},
      {"UninstallErrors::ProductIsRunning", "uninstallError.productIsRunning"},
      {"UninstallErrors::CouldNotFindProduct", "uninstallError.couldNotFindProduct"},
      {"PatchErrors::CorruptData", "selfUpdateError.couldNotUpdate"},
      {kServerNotTrusted, "selfUpdateError.couldNotUpdate"},  // neither "no internet" nor "server down"
      {"PatchErrors::InvalidArgument", "selfUpdateError.couldNotUpdate"},
      {"launchererrorcode::declineduac", "selfUpdateError.couldNotUpdate"},  // exact names only
      {nullptr, "selfUpdateError.couldNotUpdate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindErrorScreenDescriptor(WithCode(c.code)).messageKey, c.messageKey) << (c.code ? c.code : "none");
  }
  // The codes the launcher writes select their rows.
  Failure patch("p");
  // From here on the codes come from the conversion and setter functions and not from literals, so
  // a change in the text on either side breaks the lookup here.
  SetErrorCodeText(PatchErrorsToString(2), patch);
  EXPECT_EQ(FindErrorScreenDescriptor(patch).messageKey, "selfUpdateError.unableToAccess");
  Failure declined("d");
  SetLauncherErrorCode(LauncherErrorCode::DeclinedUAC, declined);
  EXPECT_EQ(FindErrorScreenDescriptor(declined).messageKey, "selfUpdateError.declinedUAC");
  // A field that is not a text names no code.
  Failure number("n");
  // The field is present under the right name but holds a number. The lookup has to treat it like
  // a missing code and must not read 8 as an enum value.
  number.SetIntField(kLauncherErrorCodeField, 8);
  EXPECT_EQ(FindErrorScreenDescriptor(number).messageKey, "selfUpdateError.couldNotUpdate");
}

class ErrorScreenTest : public Testing::LauncherScreensFixture {};

TEST_F(ErrorScreenTest, RetryableErrorsOfferRetryAndExitOthersExitOnly) {
  ErrorScreen& screen = *screens_.error;
  // The content is built before the screen is shown. The last argument is the support link, and an
  // empty one leaves the choice to the locale.
  screen.BuildErrorScreenContent(WithCode("PatchErrors::DownloaderConnection"), false, "");
  Show(&screen);
  // The screen forms its text keys by adding ".header" and ".body" to the descriptor's message
  // key.
  EXPECT_EQ(screen.GetHeaderKey(), "selfUpdateError.noInternet.header");
  EXPECT_EQ(screen.GetBodyKey(), "selfUpdateError.noInternet.body");
  ASSERT_TRUE(screen.HasSecondaryButton());
  const NativeThemedButton& retry = screen.GetPrimaryButton();
  EXPECT_EQ(retry.GetOptions().label, "Retry");
  EXPECT_EQ(retry.GetOptions().style, NativeThemedButton::kPrimarySmall);
  // The two buttons share the span from 32 to 360: each is 156 wide with a gap of 16 between them,
  // and 156 + 16 + 156 = 328.
  EXPECT_TRUE(SameRect(retry, Rect{32, 408, 188, 456}));
  EXPECT_EQ(screen.GetSecondaryButton().GetOptions().label, "Exit");
  EXPECT_EQ(screen.GetSecondaryButton().GetOptions().style, NativeThemedButton::kOutline);
  EXPECT_TRUE(SameRect(screen.GetSecondaryButton(), Rect{204, 408, 360, 456}));

  Click(retry);
  // An absent quit reason becomes an empty string, so a click without effect fails the comparison
  // and does not read an empty optional.
  EXPECT_EQ(manager_->GetQuitReason().value_or(""), "ErrorScreen::RestartAction");
  // The list must hold this one entry, so a restart that is handed back twice would fail as well.
  EXPECT_EQ(handedBack_, std::vector<std::string>{"restart"});
}

TEST_F(ErrorScreenTest, ExitLeavesTheResultAndAOneButtonScreenSpansTheWidth) {
  ErrorScreen& screen = *screens_.error;
  screen.BuildErrorScreenContent(WithCode("LauncherErrorCode::DeclinedUAC"), false, "");
  Show(&screen);
  EXPECT_EQ(screen.GetHeaderKey(), "selfUpdateError.declinedUAC.header");
  EXPECT_FALSE(screen.HasSecondaryButton());
  // The single button takes the full 328 that two buttons and their gap fill on the retry screen.
  EXPECT_TRUE(SameRect(screen.GetPrimaryButton(), Rect{32, 408, 360, 456}));
  // With one button, Exit sits in the primary position, which Retry holds on a two-button screen.
  EXPECT_EQ(screen.GetPrimaryButton().GetOptions().label, "Exit");
  // Two window controls, the button and the link's pieces: nothing at the second button.
  EXPECT_EQ(screen.GetExtents().size(), 3 + screen.GetLinkRects().size());
  EXPECT_FALSE(screen.GetLinkRects().empty());

  // Leaving by the button sets a quit reason of its own but hands nothing back, in contrast to
  // Retry.
  Click(screen.GetPrimaryButton());
  EXPECT_EQ(manager_->GetQuitReason().value_or(""), "ErrorScreen::QuitAction");
  EXPECT_TRUE(handedBack_.empty());
  screen.Quit();  // the error screen's own quit hands nothing back
  EXPECT_TRUE(handedBack_.empty());
}

TEST_F(ErrorScreenTest, InstallerErrorsUseTheLightLookWithoutTheLogo) {
  ErrorScreen& screen = *screens_.error;
  // The same screen is rebuilt three times. Going to the normal look and back to the installer
  // look shows that each build sets background, style and header position anew and keeps nothing
  // from the build before.
  for (const bool installer : {true, false, true}) {
    screen.BuildErrorScreenContent(WithCode("UninstallErrors::ProductIsRunning"), installer, "");
    EXPECT_EQ(screen.GetBackgroundKey(), installer ? "screen_install_muted" : "screen_error");
    EXPECT_EQ(screen.GetDarkStyle(), installer ? 0u : 1u);
    EXPECT_EQ(screen.GetHeaderTop(), installer ? 40 : 112);
    EXPECT_EQ(screen.IsInstallerStyle(), installer);
  }
}

TEST_F(ErrorScreenTest, TheSupportLinkComesFromTheSettingsOrTheLocale) {
  ErrorScreen& screen = *screens_.error;
  screen.BuildErrorScreenContent(WithCode(nullptr), false, "https://support.example/player");
  EXPECT_EQ(screen.GetLinkUrl(), "https://support.example/player");
  // Rebuilding with an empty link must bring back the locale's address and not keep the one passed
  // in just before.
  screen.BuildErrorScreenContent(WithCode(nullptr), false, "");
  EXPECT_EQ(screen.GetLinkUrl(), "https://support.vellgames.example/requests/new");

  // A body without "<link>" makes no link extents.
  screen.BuildErrorScreenContent(WithCode("PatchErrors::DownloaderConnection"), false, "");
  Show(&screen);
  EXPECT_TRUE(screen.GetLinkRects().empty());
  // Two window controls and two buttons make four, so the link adds nothing to the list.
  EXPECT_EQ(screen.GetExtents().size(), 4u);
}

TEST_F(ErrorScreenTest, RendersMatchTheirReferences) {
  ErrorScreen& error = *screens_.error;
  // Three images cover the variants: two buttons, one button, and the installer look. The content
  // is rebuilt each time before the window is drawn again, as the image is taken from the window
  // and not from the screen's fields.
  error.BuildErrorScreenContent(WithCode("PatchErrors::DownloaderConnection"), false, "");
  Show(&error);
  EXPECT_TRUE(Testing::MatchesReference(*window_, "error_retry_or_exit"));
  error.BuildErrorScreenContent(WithCode(nullptr), false, "");
  // The first screen goes up through Show; the later ones replace what is already displayed
  // through ShowNext.
  ShowNext(&error);
  EXPECT_TRUE(Testing::MatchesReference(*window_, "error_exit"));
  error.BuildErrorScreenContent(WithCode("LauncherErrorCode::DeclinedUAC"), true, "");
  ShowNext(&error);
  EXPECT_TRUE(Testing::MatchesReference(*window_, "error_installer"));
}

}  // namespace
}  // namespace Vell
