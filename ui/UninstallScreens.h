// The uninstaller's screens. FinishedScreen closes a successful uninstall with a
// heading, a text and one button that quits the window; the uninstall worker sets its
// two locale keys before it asks for the screen. UninstallIntroScreen (named
// "mUninstallIntroScreen" in the screens' events) is an intro with one button that calls
// its callback; it is made with the screen set, but no flow fills or shows it.
//
// Thread-safety: the worker writes the keys and the callback on its thread before it
// asks for the screen; everything else runs on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/NativeScreen.h"
#include "ui/NativeThemedButton.h"

namespace Vell {

class FinishedScreen : public NativeScreen {
 public:
  FinishedScreen();

  MaybeType<Failure, void> Init(NativeBitmap* surface) override;
  void Draw(NativeBitmap* surface) override;
  // Stores the exit result.
  void Quit() override;
  // Finishes, as the button does.
  UnattendedAnswer AnswerUnattended() override;

  // The heading's and the text's locale keys ("finished.uninstall.title" and
  // "finished.uninstall.text" after an uninstall).
  void SetKeys(std::string titleKey, std::string textKey) {
    titleKey_ = std::move(titleKey);
    textKey_ = std::move(textKey);
  }
  const NativeThemedButton& GetFinishButton() const { return finishButton_; }
  // Where the last Init drew the text's top-left corner.
  Point GetTextOrigin() const { return textOrigin_; }

 private:
  NativeThemedButton finishButton_;
  std::unique_ptr<NativeBitmap> underline_;
  std::string titleKey_, textKey_;
  Point textOrigin_;
};

class UninstallIntroScreen : public NativeScreen {
 public:
  UninstallIntroScreen();

  MaybeType<Failure, void> Init(NativeBitmap* surface) override;
  void Draw(NativeBitmap* surface) override;
  // Stores the exit result.
  void Quit() override;

  // Whether to uninstall is the user's to say: no default.
  UnattendedAnswer AnswerUnattended() override { return UnattendedAnswer::kNoDefault; }

  // Called by the button; an empty function makes the click do nothing.
  void SetOnUninstall(std::function<void()> onUninstall) { onUninstall_ = std::move(onUninstall); }
  const NativeThemedButton& GetUninstallButton() const { return uninstallButton_; }

 private:
  NativeThemedButton uninstallButton_;
  std::function<void()> onUninstall_;
};

}  // namespace Vell
