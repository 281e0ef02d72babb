// ErrorScreen: the screen a launcher run ends on when its flows fail. What it says and
// which buttons it offers depends on the failure's error code, the text in its field
// "launcherErrorCode" (products/LauncherErrors.h): a fixed map takes the known codes to ten
// descriptors, and every other failure gets the first ("couldn't update", an exit
// button only).
//
// The UI loop fills the screen from the failure with BuildErrorScreenContent before it
// makes the screen current. Failures of the installer show in the installer's light
// look; the others on the dark error background with the crest logo. The body's
// "<link>" mark becomes a link to player support.
//
// Thread-safety: the UI thread (BuildErrorScreenContent, the screen operations and the
// button actions); FindErrorScreenDescriptor from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Failure.h"
#include "ui/NativeScreen.h"
#include "ui/NativeThemedButton.h"

namespace Vell {

class ErrorScreen;

struct ErrorScreenDescriptor {
  using Action = void (ErrorScreen::*)();

  // Stem of the heading's ("<stem>.header") and the body's ("<stem>.body") locale keys.
  std::string messageKey;
  std::string primaryLabelKey;
  Action primaryAction = nullptr;
  // Empty: no second button.
  std::string secondaryLabelKey;
  Action secondaryAction = nullptr;
};

// The descriptor for the failure's "launcherErrorCode" text, compared exactly; the first
// descriptor ("selfUpdateError.couldNotUpdate") when the field is missing or unknown.
const ErrorScreenDescriptor& FindErrorScreenDescriptor(const Failure& failure);

class ErrorScreen : public NativeScreen {
 public:
  ErrorScreen();

  // Fills the screen: the look (installer or not), the texts and buttons of the failure's
  // descriptor, and the support link: `supportUrl` when not empty, else the locale's
  // public support address, else the link keeps its address.
  void BuildErrorScreenContent(const Failure& failure, bool installerStyle, const std::string& supportUrl);

  MaybeType<Failure, void> Init(NativeBitmap* surface) override;
  void Draw(NativeBitmap* surface) override;

  // Quits the window; the launcher result stays as the UI loop stored it.
  void QuitAction();
  // Tells the restart action (SetRestartAction), then quits the window.
  void RestartAction();
  // What the restart button hands back (the launcher records a restart); empty: nothing.
  void SetRestartAction(std::function<void()> action) { restartAction_ = std::move(action); }

  const std::string& GetHeaderKey() const { return headerKey_; }
  const std::string& GetBodyKey() const { return bodyKey_; }
  const std::string& GetLinkUrl() const { return linkUrl_; }
  bool IsInstallerStyle() const { return installerStyle_; }
  int32_t GetHeaderTop() const { return headerTop_; }
  bool HasSecondaryButton() const { return !secondaryLabelKey_.empty(); }
  const NativeThemedButton& GetPrimaryButton() const { return primaryButton_; }
  const NativeThemedButton& GetSecondaryButton() const { return secondaryButton_; }
  // The link's pieces as the last Init drew them.
  const std::vector<Rect>& GetLinkRects() const { return linkRects_; }

 private:
  void Call(ErrorScreenDescriptor::Action action);

  NativeThemedButton primaryButton_, secondaryButton_;
  std::string headerKey_, bodyKey_, linkTextKey_, linkUrl_;
  std::string primaryLabelKey_;
  ErrorScreenDescriptor::Action primaryAction_ = nullptr;
  std::string secondaryLabelKey_;
  ErrorScreenDescriptor::Action secondaryAction_ = nullptr;
  bool installerStyle_ = false;
  int32_t headerTop_ = 112;
  std::unique_ptr<NativeBitmap> underline_;
  std::vector<Rect> linkRects_;
  std::function<void()> restartAction_;
};

}  // namespace Vell
