#include "ui/FolderPicker.h"

#include <memory>
#include <vector>

#include "base/platform/Environment.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/Process.h"
#include "logging/Log.h"
#include "ui/InstallOptions.h"
#include "ui/NativeScreenManager.h"

namespace Vell {

namespace {

// More than any path: output beyond it is not a folder the dialog chose.
constexpr size_t kMaxOutput = 64 * 1024;

FolderPicker* gFolderPicker = nullptr;

}  // namespace

MaybeType<Failure, std::optional<std::string>> ZenityFolderPicker::Pick(NativeScreenManager* manager,
                                                                        const std::string& startFolder,
                                                                        const std::string& title,
                                                                        const std::string& /*okText*/) {
  const std::string zenity = FindProgramOnPath("zenity");
  if (zenity.empty()) {
    Log::Write(Log::WARN, Log::Channel::DBG, "No folder picker: zenity is not on the PATH.");
    return std::optional<std::string>();
  }
  std::vector<std::string> arguments = {"--file-selection", "--directory", "--title=" + title};
  // A trailing separator opens the dialog inside the folder rather than at its parent.
  if (!startFolder.empty()) arguments.push_back("--filename=" + startFolder + (startFolder.back() == '/' ? "" : "/"));
  auto started = ProcessSpawnWithOutput(zenity.c_str(), nullptr, arguments);
  if (started.Failed()) return started.TakeFailure().AddContext("Failed starting the folder picker");
  std::unique_ptr<ProcessHandle> dialog = started.TakeValue();

  std::string output;
  bool abandoned = false;
  // Read while waiting: a dialog that prints more than the pipe holds would never end.
  const auto ended = [&] {
    (void)ProcessReadOutput(dialog.get(), output, kMaxOutput);
    return ProcessWait(dialog.get(), 0) != kProcessWaitTimedOut;
  };
  if (manager != nullptr) {
    manager->PumpModal([&] {
      if (manager->GetQuitReason().has_value()) abandoned = true;
      return abandoned || ended();
    });
  } else {
    while (!ended()) (void)ProcessWait(dialog.get(), 16);
  }
  if (abandoned) {
    // The window is closing: the dialog goes with it.
    ProcessTerminate(dialog.get());
    return Failure("The window closed while the folder dialog was open");
  }
  // Everything the dialog wrote before it ended is in the pipe now.
  (void)ProcessWait(dialog.get(), kProcessWaitForever);
  (void)ProcessReadOutput(dialog.get(), output, kMaxOutput);
  int32_t exitCode = -1;
  (void)ProcessGetExitCode(dialog.get(), &exitCode);
  if (exitCode != 0) {
    // 1 is the dialog's cancel; anything else is worth a line in the log.
    if (exitCode != 1) Log::Write(Log::WARN, Log::Channel::DBG, "The folder picker ended with code %d.", exitCode);
    return std::optional<std::string>();
  }
  if (output.size() >= kMaxOutput) return std::optional<std::string>();
  if (!output.empty() && output.back() == '\n') output.pop_back();
  if (output.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(output));
}

void SetFolderPicker(FolderPicker* picker) { gFolderPicker = picker; }

bool IsValidFolderName(const std::string& path) {
  return !path.empty() && path.front() == '/' && FileSystem::IsDirectory(path.c_str());
}

MaybeType<Failure, std::string> BrowseForFolder(NativeScreenManager* manager, const std::string& initialPath,
                                                const std::string& title, const std::string& okText) {
  static ZenityFolderPicker zenity;
  FolderPicker* picker = gFolderPicker != nullptr ? gFolderPicker : &zenity;
  if (manager != nullptr) manager->SetMouseInputEnabled(false);
  auto picked = picker->Pick(manager, NearestExistingFolder(initialPath).value_or(std::string()), title, okText);
  if (manager != nullptr) manager->SetMouseInputEnabled(true);
  if (picked.Failed()) return picked.TakeFailure();
  if (!picked->has_value() || !IsValidFolderName(**picked)) return initialPath;
  return **picked;
}

}  // namespace Vell
