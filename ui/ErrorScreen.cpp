/*
 * Turns a failure's error code into locale keys, button actions and a look, then draws them.
 * BuildErrorScreenContent stores only keys and member function pointers; Init later resolves the
 * keys to text, paints the fixed parts onto the surface and wires up the buttons, so the content
 * must be built before Init runs. A click goes through Call to the stored action, and both actions
 * end by asking the screen manager to quit.
 */
#include "ui/ErrorScreen.h"

#include <array>
#include <unordered_map>
#include <utility>

#include "base/BrowserLaunch.h"
#include "products/LauncherErrors.h"
#include "base/StringPrintf.h"
#include "ui/Localization.h"
#include "ui/NativeFont.h"
#include "ui/NativeScreenManager.h"
#include "ui/ScreenSupport.h"

namespace Vell {

namespace {

// Indexes into the array of Descriptors(), whose entries are listed by position: a new value needs
// its entry at the same place, before kDescriptorCount.
enum Descriptor : size_t {
  kCouldNotUpdate,
  kRepair,
  kNoInternet,
  kUpdateServerDown,
  kUnableToAccess,
  kCouldNotUninstall,
  kProductIsRunning,
  kCouldNotFindProduct,
  kRepairPermissions,
  kDeclinedUac,
  kDescriptorCount
};

// Built on the first call; the language guards the initialisation of a local static, which lets
// FindErrorScreenDescriptor run from any thread.
const std::array<ErrorScreenDescriptor, kDescriptorCount>& Descriptors() {
  static const std::array<ErrorScreenDescriptor, kDescriptorCount> descriptors = [] {
    // The empty second label is what makes the screen show one button; the null action beside it
    // is never wired up.
    const auto exitOnly = [](const char* key) {
      return ErrorScreenDescriptor{key, "error.exit", &ErrorScreen::QuitAction, "", nullptr};
    };
    const auto retryOrExit = [](const char* key) {
      return ErrorScreenDescriptor{key, "error.restart", &ErrorScreen::RestartAction, "error.exit",
                                   &ErrorScreen::QuitAction};
    };
    return std::array<ErrorScreenDescriptor, kDescriptorCount>{
        exitOnly("selfUpdateError.couldNotUpdate"),     retryOrExit("selfUpdateError.repair"),
        retryOrExit("selfUpdateError.noInternet"),      retryOrExit("selfUpdateError.updateServerDown"),
        retryOrExit("selfUpdateError.unableToAccess"),  exitOnly("uninstallError.couldNotUninstall"),
        exitOnly("uninstallError.productIsRunning"),    exitOnly("uninstallError.couldNotFindProduct"),
        exitOnly("repairPermissions.error"),            exitOnly("selfUpdateError.declinedUAC"),
    };
  }();
  return descriptors;
}

// Keys hold the full code text with its "LauncherErrorCode::" or "PatchErrors::" prefix. Several
// codes may share a descriptor, and a code left out here behaves like one mapped to
// kCouldNotUpdate.
const std::unordered_map<std::string, size_t>& ErrorCodeMap() {
  static const std::unordered_map<std::string, size_t> map = {
      {"LauncherErrorCode::SystemSettingsMissing", kRepair},
      {"LauncherErrorCode::ClientConfigRequestTimeout", kNoInternet},
      {"LauncherErrorCode::ClientConfigNoInternet", kNoInternet},
      {"LauncherErrorCode::ClientConfigRequestFailed", kUpdateServerDown},
      {"LauncherErrorCode::ClientConfigMissing", kCouldNotUpdate},
      {"LauncherErrorCode::ClientConfigInvalid", kRepair},
      {"LauncherErrorCode::RepairPermissionsFailed", kRepairPermissions},
      {"LauncherErrorCode::DeclinedUAC", kDeclinedUac},
      {"LauncherErrorCode::Unknown", kCouldNotUpdate},
      {"PatchErrors::Unspecified", kCouldNotUpdate},
      {"PatchErrors::Cancelled", kCouldNotUpdate},
      {"PatchErrors::NoDiskSpace", kUnableToAccess},
      {"PatchErrors::AccessDenied", kUnableToAccess},
      {"PatchErrors::FileNotFound", kRepair},
      {"PatchErrors::DownloaderConnection", kNoInternet},
      {"PatchErrors::DownloaderClientError", kUpdateServerDown},
      {"PatchErrors::DownloaderServerError", kUpdateServerDown},
      {"PatchErrors::DownloaderAuthorization", kCouldNotUpdate},
      {"PatchErrors::DownloadedCorruptData", kCouldNotUpdate},
      {"PatchErrors::AddressResolution", kNoInternet},
      {"PatchErrors::FileLocked", kUnableToAccess},
      {kUninstallCouldNotUninstall, kCouldNotUninstall},
      {kUninstallProductIsRunning, kProductIsRunning},
      {kUninstallCouldNotFindProduct, kCouldNotFindProduct},
  };
  return map;
}

}  // namespace

// The reference points into the static table, so it outlives the failure it was found for.
const ErrorScreenDescriptor& FindErrorScreenDescriptor(const Failure& failure) {
  const auto& fields = failure.GetFields();
  const auto field = fields.find(kLauncherErrorCodeField);
  if (field == fields.end()) return Descriptors()[kCouldNotUpdate];
  // Both calls return the same static map, which is what makes the comparison with end() valid.
  const auto entry = ErrorCodeMap().find(field->second.text);
  return Descriptors()[entry != ErrorCodeMap().end() ? entry->second : kCouldNotUpdate];
}

ErrorScreen::ErrorScreen()
    : NativeScreen("screen_error", "ErrorScreen", 1, kCloseAndMinimize), primaryButton_(this), secondaryButton_(this) {}

// Every field taken from the descriptor is overwritten, so a second call leaves no button or text
// of the failure before it. Only the link address can survive, when neither source below gives
// one.
void ErrorScreen::BuildErrorScreenContent(const Failure& failure, bool installerStyle, const std::string& supportUrl) {
  installerStyle_ = installerStyle;
  SetBackgroundKey(installerStyle ? "screen_install_muted" : "screen_error");
  headerTop_ = installerStyle ? 40 : 112;
  SetDarkStyle(installerStyle ? 0 : 1);
  const ErrorScreenDescriptor& descriptor = FindErrorScreenDescriptor(failure);
  // For the code "PatchErrors::FileNotFound" the stem is "selfUpdateError.repair", which makes the
  // keys "selfUpdateError.repair.header" and "selfUpdateError.repair.body".
  headerKey_ = StringPrintf("%1.header", descriptor.messageKey);
  bodyKey_ = StringPrintf("%1.body", descriptor.messageKey);
  primaryLabelKey_ = descriptor.primaryLabelKey;
  primaryAction_ = descriptor.primaryAction;
  secondaryLabelKey_ = descriptor.secondaryLabelKey;
  secondaryAction_ = descriptor.secondaryAction;
  linkTextKey_ = "selfUpdateError.contactSupportLinkText";
  if (!supportUrl.empty()) {
    linkUrl_ = supportUrl;
  } else if (auto url = Localization::TryGetText("selfUpdateError.contactSupportLinkPublicUrl"); url.Succeeded()) {
    linkUrl_ = *url;
  }
}

// Lays the screen out from top to bottom: heading, underline and body follow one another through
// y, while the buttons sit at fixed places. The buttons are only set up here; Draw paints them.
MaybeType<Failure, void> ErrorScreen::Init(NativeBitmap* surface) {
  if (!installerStyle_) ScreenSupport::BlitThemeImage(*surface, "crest_logo", Point{32, 32});
  ScreenSupport::LoadThemeImageOnce(underline_, "text_underline_m");

  // Two buttons are 156 wide each with a gap of 16 (32 to 188, 204 to 360); a single one takes the
  // whole span of 328.
  const bool twoButtons = !secondaryLabelKey_.empty();
  const NativeThemedButton::Options primary =
      ScreenSupport::ButtonOptions(NativeThemedButton::kPrimarySmall, Rect{32, 408, twoButtons ? 188 : 360, 456},
                                   Localization::GetText(primaryLabelKey_));
  (void)primaryButton_.Initialize(primary, [this] { Call(primaryAction_); });
  // Draw tests the same label before it paints, so a second button that was not initialised is not
  // drawn either.
  if (twoButtons) {
    const NativeThemedButton::Options secondary = ScreenSupport::ButtonOptions(
        NativeThemedButton::kOutline, Rect{204, 408, 360, 456}, Localization::GetText(secondaryLabelKey_));
    (void)secondaryButton_.Initialize(secondary, [this] { Call(secondaryAction_); });
  }

  // Dark text needs both the installer look and a light theme; the error background is dark
  // whatever the theme is.
  const bool darkText = installerStyle_ && ScreenSupport::IsLightTheme();
  const Color headingColour = darkText ? 0xFF333333u : 0xFFF9F9F9u;
  const Color bodyColour = darkText ? 0xFF333333u : 0xFFE8E8E8u;
  const int32_t width = surface->Width();
  const auto heading = ScreenSupport::DrawParagraph(*surface, Point{40, headerTop_}, width - 110, kH5,
                                                    Localization::GetText(headerKey_), headingColour);
  // When the heading could not be drawn, the body moves up to the heading's place instead of the
  // screen failing.
  int32_t y = heading ? heading->bottom : headerTop_;
  // The underline is decoration: without its image the body just starts that much higher.
  if (underline_ != nullptr) {
    (void)surface->Blit(*underline_, Point{24, y});
    y += underline_->Height();
  }
  y += 8;
  // Emptied first, so that link pieces from an earlier Init cannot be made clickable again at
  // places where the text no longer is.
  linkRects_.clear();
  (void)ScreenSupport::DrawParagraph(*surface, Point{40, y}, width - 80, kButton2, Localization::GetText(bodyKey_),
                                     bodyColour, Localization::GetText(linkTextKey_),
                                     ScreenSupport::ThemeColor("primary"), &linkRects_);
  // A link that wraps over lines has several pieces, and each becomes its own clickable area. The
  // address is read at the click, so an empty one makes the click do nothing.
  for (const Rect& rect : linkRects_) {
    AddClickableExtent(
        rect,
        [this] {
          if (!linkUrl_.empty()) LoadURLInBrowser(linkUrl_);
        },
        nullptr);
  }
  return Ok();
}

// The one place where a stored action is invoked; a null action makes the click do nothing.
void ErrorScreen::Call(ErrorScreenDescriptor::Action action) {
  if (action != nullptr) (this->*action)();
}

void ErrorScreen::Draw(NativeBitmap* surface) {
  primaryButton_.Draw(surface);
  if (!secondaryLabelKey_.empty()) secondaryButton_.Draw(surface);
}

// Without a screen manager there is no window to quit, and the call does nothing.
void ErrorScreen::QuitAction() {
  if (NativeScreenManager* manager = NativeScreenManager::Get()) manager->Quit("ErrorScreen::QuitAction");
}

// The restart is handed back before the quit is requested, so it is already recorded when the
// window starts to close.
void ErrorScreen::RestartAction() {
  if (restartAction_) restartAction_();
  if (NativeScreenManager* manager = NativeScreenManager::Get()) manager->Quit("ErrorScreen::RestartAction");
}

}  // namespace Vell
