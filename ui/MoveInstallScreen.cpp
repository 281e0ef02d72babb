/*
 * Builds the drive-full screen in one pass of Init, which paints the logo, the texts and the space
 * figures from top to bottom and sets up the three buttons; Draw afterwards repaints only those
 * buttons. The path text, the required size and the failure met have to be set before Init,
 * because Init measures and lays out from them. DescribeUnanswered words the results Init kept as
 * a failure and measures nothing itself. Retry passes the current path on through the model's
 * options and its resume callback.
 */
#include "ui/MoveInstallScreen.h"

#include <utility>

#include "base/FailureCodes.h"
#include "base/Paths.h"
#include "base/StringPrintf.h"
#include "base/StringUtils.h"
#include "patching/progress/PatchErrors.h"
#include "products/LauncherErrors.h"
#include "ui/InstallScreenActions.h"
#include "ui/Localization.h"
#include "ui/NativeFont.h"
#include "ui/NativeScreenManager.h"
#include "ui/NativeText.h"
#include "ui/ScreenSupport.h"

namespace Vell {

MoveInstallScreen::MoveInstallScreen()
    : NativeScreen("screen_error", "MoveInstallScreen", 1, kCloseAndMinimize),
      retryButton_(this),
      exitButton_(this),
      folderButton_(this),
      freeSpaceQuery_(&FreeSpaceOfFolder) {}

void MoveInstallScreen::SetRequiredSize(const MaybeType<Failure, uint64_t>& bytes) {
  // Size and reason are replaced together, so a success also clears the reason left by an earlier
  // failure. A size of 0 stands for "not known" in Init and DescribeUnanswered.
  requiredSize_ = bytes.Succeeded() ? bytes.GetValue() : 0;
  requiredUnknown_ = bytes.Succeeded() ? std::string() : std::string(bytes.GetFailure().GetMessage());
}

void MoveInstallScreen::SetPathText(std::string text) {
  pathText_ = std::move(text);
  // The label is taken from the member because `text` has been moved from by now.
  folderButton_.SetLabel(pathText_);
}

MaybeType<Failure, void> MoveInstallScreen::Init(NativeBitmap* surface) {
  headerTop_ = 100;
  ScreenSupport::BlitThemeImage(*surface, "crest_logo", Point{32, 32});
  ScreenSupport::LoadThemeImageOnce(underline_, "text_underline_m");
  ScreenSupport::RequestFocus();

  const int32_t width = surface->Width();
  const auto heading =
      ScreenSupport::DrawParagraph(*surface, Point{32, headerTop_}, width - 102, kH5,
                                   Localization::GetText("selfUpdateError.driveFull.header"), 0xFFF9F9F9u);
  // `y` is the running top of the next item, and a text that could not be drawn takes no height.
  // With a heading ending at 140 and an underline 4 high, the body starts at 140 + 4 + 8 = 152.
  int32_t y = heading ? heading->bottom : headerTop_;
  if (underline_ != nullptr) {
    (void)surface->Blit(*underline_, Point{32, y});
    y += underline_->Height();
  }
  y += 8;
  const auto body = ScreenSupport::DrawParagraph(
      *surface, Point{32, y}, width - 72, kBody1, Localization::GetText("selfUpdateError.driveFull.body"),
      0xFFE8E8E8u, Localization::GetText("selfUpdateError.contactSupportLinkText"),
      ScreenSupport::ThemeColor("primary"));
  y = (body ? body->bottom : y) + 32;

  NativeThemedButton::Options folder =
      ScreenSupport::ButtonOptions(NativeThemedButton::kField, Rect{32, y, 360, y + 48}, pathText_);
  folder.iconKey = ScreenSupport::IsLightTheme() ? "button_folder" : "button_folder_dark";
  (void)folderButton_.Initialize(folder, [this] { BrowseInstallFolder(*this); });
  y += 48;

  freeSpace_ = freeSpaceQuery_(pathText_);
  const std::string full = PatchErrors::FullFolderOf(failureMet_);
  // A second query is made only for a full folder other than the install folder; otherwise the
  // placeholder failure replaces any figure from an earlier showing.
  fullFreeSpace_ = full.empty() || full == pathText_ ? MaybeType<Failure, uint64_t>(Failure("not measured yet"))
                                                     : freeSpaceQuery_(full);
  // Both figures are needed for the line, so an unknown size or a failed query leaves it out.
  showsAvailability_ = requiredSize_ != 0 && freeSpace_.Succeeded();
  if (showsAvailability_) {
    y += 5;
    const std::string available =
        StringPrintf(Localization::GetText("selfUpdateError.spaceAvailable").c_str(), FormatByteSize(*freeSpace_));
    auto drawn = NativeText::Draw(*surface, Point{32, y}, kCaption, available, 0xFFD950E5u, NativeText::kAlignLeft,
                                  NativeText::kAlignTop);
    // The needed size follows 4 pixels after the free size, or takes its place at 32 if that text
    // could not be drawn.
    const int32_t x = drawn.Succeeded() ? drawn->right + 4 : 32;
    (void)NativeText::Draw(*surface, Point{x, y}, kCaption, "/ " + FormatByteSize(requiredSize_), 0xFF913599u,
                           NativeText::kAlignLeft, NativeText::kAlignTop);
  }

  (void)retryButton_.Initialize(ScreenSupport::ButtonOptions(NativeThemedButton::kPrimarySmall,
                                                             Rect{32, 408, 188, 456},
                                                             Localization::GetText("error.restart")),
                                [this] {
                                  // The path is read when the button is clicked, so one set after
                                  // Init is the one used.
                                  model_.options.chosenFolder = Paths::Normalize(pathText_);
                                  if (model_.onResumeInstall) model_.onResumeInstall(model_.options);
                                });
  (void)exitButton_.Initialize(
      ScreenSupport::ButtonOptions(NativeThemedButton::kOutline, Rect{204, 408, 360, 456},
                                   Localization::GetText("error.exit")),
      [] {
        if (NativeScreenManager* manager = NativeScreenManager::Get()) manager->Quit("MoveInstallScreen");
      });
  return Ok();
}

NativeScreen::Unanswered MoveInstallScreen::DescribeUnanswered() const {
  // The plain text has no clickable link, so the marker is replaced by the link's words.
  std::string text = Text::ReplaceAll(Localization::GetText("selfUpdateError.driveFull.body"), "<link>",
                                      Localization::GetText("selfUpdateError.contactSupportLinkText"));
  // The unknown size 0 becomes a failure carrying its reason, so that it is not reported as zero
  // bytes needed.
  const MaybeType<Failure, uint64_t> needed =
      requiredSize_ != 0 ? MaybeType<Failure, uint64_t>(requiredSize_)
                         : MaybeType<Failure, uint64_t>(
                               Failure("{}", requiredUnknown_.empty() ? "it was not worked out" : requiredUnknown_));
  text += " " + FullDiskFigures(pathText_, freeSpace_, needed, fullFreeSpace_, failureMet_);
  Failure failure;
  failure.SetCode(PatchErrors::NoDiskSpace);
  failure.SetMessage(text);
  SetErrorCodeText(PatchErrorsToString(PatchErrors::NoDiskSpace), failure);
  return {"selfUpdateError.driveFull.header", std::move(failure)};
}

void MoveInstallScreen::Draw(NativeBitmap* surface) {
  retryButton_.Draw(surface);
  exitButton_.Draw(surface);
  folderButton_.Draw(surface);
}

}  // namespace Vell
