/*
 * Turns the buttons' clicks into changes of where an install goes. The two browse functions share
 * one template, which reads a screen's path text, runs the picker on it and writes the result
 * back. The install function turns the path text into options and hands them on; its edits stay in
 * the screen's own model, so a second call starts from what the first one left.
 */
#include "ui/InstallScreenActions.h"

#include <optional>
#include <string>

#include "base/Paths.h"
#include "base/StringUtils.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "ui/FolderPicker.h"
#include "ui/InstallScreens.h"
#include "ui/Localization.h"
#include "ui/MoveInstallScreen.h"
#include "ui/NativeScreenManager.h"

namespace Vell {

namespace {

// The folder to show after a pick from `pathText`, or nothing when the picker failed.
std::optional<std::string> PickInstallFolder(const std::string& pathText) {
  auto picked = BrowseForFolder(NativeScreenManager::Get(), pathText,
                                Localization::GetText("install_intro.browse_install_folder"), std::string());
  if (picked.Failed()) {
    StructuredLogging::Log(Log::ERROR, picked.TakeFailure().AddContext("Failed picking install path"));
    return std::nullopt;
  }
  // A pick of /data/Games becomes /data/Games/Vell Games; picking that folder again adds nothing,
  // as its text already holds the name.
  return ApplyInstallFolderNameRule(*picked);
}

template <typename Screen>
void BrowseInto(Screen& screen) {
  if (auto folder = PickInstallFolder(screen.GetPathText())) {
    screen.SetPathText(std::move(*folder));
    screen.SetRedraw();
  }
}

}  // namespace

void InstallWithChosenLocation(AdvancedOptionsScreen& screen) {
  InstallScreenModel& model = screen.GetModel();
  InstallOptions& options = model.options;
  const std::string chosen = Paths::Normalize(screen.GetPathText());
  if (!options.productFolder) {
    options.installLocation = chosen;
  } else if (Text::ToLower(chosen) != Text::ToLower(Paths::Normalize(*options.productFolder))) {
    // With /Games/Foo as the product folder, the path /games/foo skips this branch and leaves both
    // fields as they were, while /Games/Bar lands here.
    options.productFolder.reset();
    options.installLocation = chosen;
  }
  options.locationChosen = true;
  if (model.onInstall) model.onInstall(options);
}

void BrowseInstallFolder(AdvancedOptionsScreen& screen) { BrowseInto(screen); }

void BrowseInstallFolder(MoveInstallScreen& screen) { BrowseInto(screen); }

}  // namespace Vell
