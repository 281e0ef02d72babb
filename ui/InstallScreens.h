// The installer's first screens. InstallIntroScreen greets the user with the logo and
// one large install button that shows the download size, and, for a product install, a
// small link to AdvancedOptionsScreen, where the install folder can be seen and changed
// before installing.
//
// Both screens only show the installer's model (ui/InstallOptions.h) and call its
// actions: the intro's button calls the model's onInstall with the model's options, the
// advanced screen's buttons the folder picker and InstallWithChosenLocation
// (ui/InstallScreenActions.h). Quitting the window on either ends the installer with the
// exit result.
//
// Thread-safety: the installer flow writes the model and the path text on its thread
// before it asks for the screen; everything else runs on the UI thread.
#pragma once

#include <cstdint>
#include <string>

#include "ui/InstallOptions.h"
#include "ui/NativeScreen.h"
#include "ui/NativeThemedButton.h"

namespace Vell {

class InstallIntroScreen : public NativeScreen {
 public:
  InstallIntroScreen();

  MaybeType<Failure, void> Init(NativeBitmap* surface) override;
  void Draw(NativeBitmap* surface) override;
  // Sends "installerClosed" and stores the exit result.
  void Quit() override;
  // The question's default is the install button's: install.
  UnattendedAnswer AnswerUnattended() override;

  void SetModel(const InstallScreenModel& model) { model_ = model; }
  InstallScreenModel& GetModel() { return model_; }
  const NativeThemedButton& GetInstallButton() const { return installButton_; }
  const NativeThemedButton& GetAdvancedLink() const { return advancedLink_; }

  // The advanced options link's rectangle for a label `labelWidth` pixels wide: 119 to
  // 273, widened equally on both sides when the label and 32 pixels do not fit.
  static Rect AdvancedLinkRect(int32_t labelWidth);

 private:
  NativeThemedButton installButton_, advancedLink_;
  InstallScreenModel model_;
};

class AdvancedOptionsScreen : public NativeScreen {
 public:
  AdvancedOptionsScreen();

  MaybeType<Failure, void> Init(NativeBitmap* surface) override;
  // The folder field always shows the current path text.
  void Draw(NativeBitmap* surface) override;
  // Sends "advancedOptionsClosed" and stores the exit result.
  void Quit() override;
  // Installs in the folder shown, as the install button does.
  UnattendedAnswer AnswerUnattended() override;

  void SetModel(const InstallScreenModel& model) { model_ = model; }
  InstallScreenModel& GetModel() { return model_; }
  // The install folder as shown.
  void SetPathText(std::string text) { pathText_ = std::move(text); }
  const std::string& GetPathText() const { return pathText_; }
  const NativeThemedButton& GetInstallButton() const { return installButton_; }
  const NativeThemedButton& GetFolderButton() const { return folderButton_; }
  Color GetCaptionColor() const { return captionColor_; }

 private:
  InstallScreenModel model_;
  NativeThemedButton installButton_, folderButton_;
  std::string pathText_;
  Color captionColor_ = 0;
};

}  // namespace Vell
