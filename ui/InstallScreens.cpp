/*
 * Lays out and runs the two screens that come before an install. Init draws the fixed parts once
 * on the surface and sets up the buttons; Draw then paints only the buttons, so whatever changes
 * later has to reach a button. The buttons' callbacks read the model when clicked, and the
 * unattended answers take the same path as the install buttons. Results of drawing text and of
 * setting up buttons are discarded, so neither Init reports a failure.
 */
#include "ui/InstallScreens.h"

#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "telemetry/Telemetry.h"
#include "ui/InstallScreenActions.h"
#include "ui/LauncherResult.h"
#include "ui/LauncherScreens.h"
#include "ui/Localization.h"
#include "ui/NativeFont.h"
#include "ui/NativeScreenManager.h"
#include "ui/NativeText.h"
#include "ui/ScreenSupport.h"

namespace Vell {

InstallIntroScreen::InstallIntroScreen()
    : NativeScreen("screen_install", "InstallIntroScreen", 0, kCloseAndMinimize),
      installButton_(this),
      advancedLink_(this) {}

Rect InstallIntroScreen::AdvancedLinkRect(int32_t labelWidth) {
  Rect rect{119, 432, 273, 464};
  if (labelWidth + 32 > rect.right - rect.left) {
    // The base width is 154, so labels up to 122 pixels keep it. A label of 150 needs 182: d is
    // (119 - 273 + 150 + 32) / 2 = 14 and the link runs from 105 to 287. The division drops an odd
    // pixel.
    const int32_t d = (rect.left - rect.right + labelWidth + 32) / 2;
    rect.left -= d;
    rect.right += d;
  }
  return rect;
}

MaybeType<Failure, void> InstallIntroScreen::Init(NativeBitmap* surface) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Install intro screen initialized.");
  ScreenSupport::DrawInstallLogos(*surface);

  NativeThemedButton::Options install = ScreenSupport::ButtonOptions(
      NativeThemedButton::kPrimary, Rect{76, 360, 316, 424}, Localization::GetText("install_intro.install"));
  // A size of 0 means none was computed, so the button gets no second line instead of a misleading
  // zero.
  if (model_.installSize != 0) install.subLabel = FormatByteSize(model_.installSize);
  (void)installButton_.Initialize(install, [this] {
    // The options are read at the click, so changes made to the model after Init still count. They
    // are passed by value: the flow gets its own copy.
    if (model_.onInstall) model_.onInstall(model_.options);
  });

  if (model_.isProductInstall) {
    const std::string label = Localization::GetText("install_intro.advanced_options");
    Rect rect{119, 432, 273, 464};
    auto measured = NativeText::Measure(*surface, kButton3, label);
    if (measured.Failed()) {
      // Only logged: a label that cannot be measured leaves the link at its base rectangle, and
      // the user can still reach the advanced options.
      StructuredLogging::Log(Log::ERROR, measured.TakeFailure().AddContext("Failed computing size for '{text}'", label));
    } else {
      rect = AdvancedLinkRect(measured->width);
    }
    (void)advancedLink_.Initialize(ScreenSupport::ButtonOptions(NativeThemedButton::kText, rect, label), [this] {
      SendInstallFlowStage(model_.telemetry, Telemetry::InstallFlowStage::advancedOptionsOpened);
      NativeScreenManager* manager = NativeScreenManager::Get();
      LauncherScreens* screens = LauncherScreens::Get();
      // Without a manager or a set of screens the click leaves the intro in place. The advanced
      // options screen shows its own model and path text, so nothing is handed over here.
      if (manager != nullptr && screens != nullptr) manager->SetNextScreen(screens->advancedOptions.get());
    });
  }
  ScreenSupport::RequestFocus();
  return Ok();
}

void InstallIntroScreen::Draw(NativeBitmap* surface) {
  installButton_.Draw(surface);
  // The same condition as in Init, which sets the link up only for a product install; the two must
  // stay in step, or a link that was never initialized would be drawn.
  if (model_.isProductInstall) advancedLink_.Draw(surface);
}

NativeScreen::UnattendedAnswer InstallIntroScreen::AnswerUnattended() {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Install intro screen: installing, as nobody can answer.");
  if (model_.onInstall) model_.onInstall(model_.options);
  return UnattendedAnswer::kAnswered;
}

void InstallIntroScreen::Quit() {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Install intro screen quit.");
  SendInstallFlowStage(model_.telemetry, Telemetry::InstallFlowStage::installerClosed);
  SetLauncherResult(kLauncherResultExit);
}

AdvancedOptionsScreen::AdvancedOptionsScreen()
    : NativeScreen("screen_install_muted", "AdvancedOptionsScreen", 0, kCloseAndMinimize),
      installButton_(this),
      folderButton_(this) {}

MaybeType<Failure, void> AdvancedOptionsScreen::Init(NativeBitmap* surface) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Advanced options screen initialized.");
  const bool light = ScreenSupport::IsLightTheme();
  // Set before the captions below, which are drawn with it.
  captionColor_ = light ? 0xFF7E7E7Eu : 0xFFC7C7C7u;
  NativeThemedButton::Options folder =
      ScreenSupport::ButtonOptions(NativeThemedButton::kField, Rect{64, 66, 328, 114}, pathText_);
  folder.iconKey = light ? "button_folder" : "button_folder_dark";
  (void)NativeText::Draw(*surface, Point{64, 62}, kCaption, Localization::GetText("install_intro.install_path"),
                         captionColor_, NativeText::kAlignLeft, NativeText::kAlignBottom);
  // The size ends at x 328, the folder field's right edge, as the path caption starts at 64, its
  // left edge.
  if (model_.installSize != 0) {
    (void)NativeText::Draw(*surface, Point{328, 66}, kCaption, FormatByteSize(model_.installSize), captionColor_,
                           NativeText::kAlignRight, NativeText::kAlignBottom);
  }
  (void)folderButton_.Initialize(folder, [this] { BrowseInstallFolder(*this); });
  (void)installButton_.Initialize(
      ScreenSupport::ButtonOptions(NativeThemedButton::kPrimarySmall, Rect{124, 416, 268, 464},
                                   Localization::GetText("install_intro.install")),
      [this] { InstallWithChosenLocation(*this); });
  ScreenSupport::RequestFocus();
  return Ok();
}

void AdvancedOptionsScreen::Draw(NativeBitmap* surface) {
  installButton_.Draw(surface);
  // Taking the label anew at each drawing is what makes a picked folder appear: the browse action
  // only replaces the path text and asks for a redraw.
  folderButton_.SetLabel(pathText_);
  folderButton_.Draw(surface);
}

NativeScreen::UnattendedAnswer AdvancedOptionsScreen::AnswerUnattended() {
  // Goes through the button's own action, so the path text must be filled in by now even when
  // nobody is there to see it.
  InstallWithChosenLocation(*this);
  return UnattendedAnswer::kAnswered;
}

void AdvancedOptionsScreen::Quit() {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Advanced options screen quit.");
  SendInstallFlowStage(model_.telemetry, Telemetry::InstallFlowStage::advancedOptionsClosed);
  SetLauncherResult(kLauncherResultExit);
}

}  // namespace Vell
