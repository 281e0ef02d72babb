// MoveInstallScreen: shown when an install or a self-update runs out of disk space. It
// says that the drive is full, shows the chosen folder with the space free on its volume
// against the space needed, and lets the user pick another folder and try again, or
// exit.
//
// The installer fills the model, the required size (or why it is not known), the path
// text and the failure the install or update met before it asks for the screen; every
// showing measures the free space again. Retry stores the normalised path text as the
// options' chosen folder and calls the model's onResumeInstall. The screen has no quit of
// its own: the launcher result stays as the flows left it.
//
// Thread-safety: the installer writes the screen's data on its thread before it asks for
// the screen; everything else runs on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "ui/InstallOptions.h"
#include "ui/NativeScreen.h"
#include "ui/NativeThemedButton.h"

namespace Vell {

class MoveInstallScreen : public NativeScreen {
 public:
  // Bytes free on the volume of a folder, or why they cannot be known (FreeSpaceOfFolder
  // by default; tests give one of their own).
  using FreeSpaceQuery = std::function<MaybeType<Failure, uint64_t>(const std::string& folder)>;

  MoveInstallScreen();

  MaybeType<Failure, void> Init(NativeBitmap* surface) override;
  void Draw(NativeBitmap* surface) override;
  // Another folder must be picked: a question without a default.
  UnattendedAnswer AnswerUnattended() override { return UnattendedAnswer::kNoDefault; }
  // The drive-full heading, and a failure of code NoDiskSpace (error code
  // "PatchErrors::NoDiskSpace") whose text is the screen's body, the folder, the space
  // free on its volume (as the last Init measured it) and needed, in KiB, MiB or GiB,
  // each figure that is not known with the reason, and the failure met. Where the failure
  // met names another folder whose disk it found full (PatchErrors::FullFolderOf: the
  // install's records), that folder and the space free on its volume first, then the
  // install folder's figures.
  Unanswered DescribeUnanswered() const override;

  void SetModel(const InstallScreenModel& model) { model_ = model; }
  InstallScreenModel& GetModel() { return model_; }
  // Bytes the install needs; 0 when not computed (no availability line).
  void SetRequiredSize(uint64_t bytes) {
    requiredSize_ = bytes;
    requiredUnknown_.clear();
  }
  // The bytes the install needs, or the failure that kept them from being worked out (the
  // size is then 0, and the failure's message says why).
  void SetRequiredSize(const MaybeType<Failure, uint64_t>& bytes);
  // What the install or the update met on the full disk (the empty Failure: not known).
  void SetFailureMet(Failure met) { failureMet_ = std::move(met); }
  uint64_t GetRequiredSize() const { return requiredSize_; }
  // The chosen install folder, shown in the folder field at once.
  void SetPathText(std::string text);
  const std::string& GetPathText() const { return pathText_; }
  // Bytes free on the volume of the path text when the last Init measured it; nothing
  // when it could not be queried.
  std::optional<uint64_t> GetFreeSpace() const {
    return freeSpace_.Succeeded() ? std::optional<uint64_t>(freeSpace_.GetValue()) : std::nullopt;
  }
  // Whether the last Init drew the line of free against needed space.
  bool ShowsAvailability() const { return showsAvailability_; }
  const NativeThemedButton& GetFolderButton() const { return folderButton_; }
  const NativeThemedButton& GetRetryButton() const { return retryButton_; }
  const NativeThemedButton& GetExitButton() const { return exitButton_; }
  void SetFreeSpaceQuery(FreeSpaceQuery query) { freeSpaceQuery_ = std::move(query); }

 private:
  InstallScreenModel model_;
  uint64_t requiredSize_ = 0;
  std::string requiredUnknown_;  // why requiredSize_ is 0, when a reason is known
  Failure failureMet_;
  MaybeType<Failure, uint64_t> freeSpace_ = Failure("not measured yet");
  // Of the folder whose disk the failure met found full, where that is another folder.
  MaybeType<Failure, uint64_t> fullFreeSpace_ = Failure("not measured yet");
  NativeThemedButton retryButton_, exitButton_, folderButton_;
  std::string pathText_;
  int32_t headerTop_ = 100;
  std::unique_ptr<NativeBitmap> underline_;
  bool showsAvailability_ = false;
  FreeSpaceQuery freeSpaceQuery_;
};

}  // namespace Vell
