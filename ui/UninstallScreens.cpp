/*
 * Two screens that paint their still parts once in Init, straight onto the surface, and leave only
 * the button to Draw. Each button's action is bound in Init and looks up what it calls at the
 * moment of the click. Leaving through Quit stores the exit result on both screens.
 */
#include "ui/UninstallScreens.h"

#include "logging/Log.h"
#include "ui/LauncherResult.h"
#include "ui/Localization.h"
#include "ui/NativeFont.h"
#include "ui/NativeScreenManager.h"
#include "ui/ScreenSupport.h"

namespace Vell {

FinishedScreen::FinishedScreen()
    : NativeScreen("screen_install_muted", "FinishedScreen", 0, kCloseAndMinimize), finishButton_(this) {}

MaybeType<Failure, void> FinishedScreen::Init(NativeBitmap* surface) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Finished screen initialized.");
  ScreenSupport::LoadThemeImageOnce(underline_, "text_underline_m");
  // Near-black text for a light theme, near-white otherwise; heading and text share it.
  const Color colour = ScreenSupport::IsLightTheme() ? 0xFF111111u : 0xFFF9F9F9u;
  const int32_t width = surface->Width();
  // Starting at x = 40, a width of width - 110 ends the heading 70 pixels before the right edge;
  // the text below uses width - 80 and so keeps 40 pixels on both sides.
  const auto heading = ScreenSupport::DrawParagraph(*surface, Point{40, 40}, width - 110, kH5,
                                                    Localization::GetText(titleKey_), colour);
  // Each element is placed below the one before. A heading ending at 90 puts the underline at 98,
  // and with an underline 6 high the text starts at 98 + 16 + 6 = 120. Without a heading the count
  // starts at 40, and without an underline the text moves up into its place.
  int32_t y = heading ? heading->bottom + 8 : 40;
  if (underline_ != nullptr) {
    (void)surface->Blit(*underline_, Point{24, y});
    y += 16 + underline_->Height();
  }
  textOrigin_ = Point{40, y};
  (void)ScreenSupport::DrawParagraph(*surface, textOrigin_, width - 80, kBody1, Localization::GetText(textKey_),
                                     colour);
  (void)finishButton_.Initialize(
      ScreenSupport::ButtonOptions(NativeThemedButton::kPrimary, Rect{76, 384, 316, 448},
                                   Localization::GetText("finished.finish")),
      [] {
        if (NativeScreenManager* manager = NativeScreenManager::Get()) manager->Quit("FinishedScreen");
      });
  ScreenSupport::RequestFocus();
  return Ok();
}

void FinishedScreen::Draw(NativeBitmap* surface) { finishButton_.Draw(surface); }

NativeScreen::UnattendedAnswer FinishedScreen::AnswerUnattended() {
  if (NativeScreenManager* manager = NativeScreenManager::Get()) manager->Quit("FinishedScreen");
  return UnattendedAnswer::kAnswered;
}

void FinishedScreen::Quit() {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Finished screen quit.");
  SetLauncherResult(kLauncherResultExit);
}

UninstallIntroScreen::UninstallIntroScreen()
    : NativeScreen("screen_install", "mUninstallIntroScreen", 1, kCloseAndMinimize), uninstallButton_(this) {}

MaybeType<Failure, void> UninstallIntroScreen::Init(NativeBitmap* surface) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Uninstall intro screen initialized.");
  ScreenSupport::DrawInstallLogos(*surface);
  (void)uninstallButton_.Initialize(
      ScreenSupport::ButtonOptions(NativeThemedButton::kPrimary, Rect{76, 360, 316, 424},
                                   Localization::GetText("uninstall_intro.uninstall")),
      [this] {
        // Reads the member at the click, so a callback set after Init still takes effect.
        if (onUninstall_) onUninstall_();
      });
  ScreenSupport::RequestFocus();
  return Ok();
}

void UninstallIntroScreen::Draw(NativeBitmap* surface) { uninstallButton_.Draw(surface); }

void UninstallIntroScreen::Quit() {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Uninstall intro screen quit.");
  SetLauncherResult(kLauncherResultExit);
}

}  // namespace Vell
