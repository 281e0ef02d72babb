// The folder picker of the install screens: BrowseForFolder shows the system's folder
// dialog over the window, starting at the current path, and returns the folder the user
// confirmed, or the start path unchanged when they cancelled. While the dialog is open
// the window ignores mouse input and keys but keeps handling its own events.
//
// The dialog is a FolderPicker. The default one runs `zenity --file-selection
// --directory` (found along PATH, given an argument vector, never a shell) and reads the
// chosen folder from its output; without zenity every pick is a cancel. Tests install a
// picker of their own with SetFolderPicker.
//
// A folder counts only when it is an absolute path of an existing folder; anything else
// the dialog returns counts as a cancel.
//
// Thread-safety: the UI thread (the pickers run from click actions); SetFolderPicker
// before any picker runs.
#pragma once

#include <optional>
#include <string>

#include "base/Failure.h"
#include "base/MaybeType.h"

namespace Vell {

class NativeScreenManager;

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Shows the dialog, opened at `startFolder` (an existing folder, or empty for the
  // dialog's own choice), and returns the folder the user confirmed, or nothing when
  // they cancelled. Keeps `manager`'s window alive meanwhile when it is given, and ends
  // the dialog when that window quits. A failure means that no dialog could be shown, or
  // that the window quit while it was open.
  virtual MaybeType<Failure, std::optional<std::string>> Pick(NativeScreenManager* manager,
                                                              const std::string& startFolder,
                                                              const std::string& title,
                                                              const std::string& okText) = 0;
};

// The dialog of zenity, when it is on the PATH.
class ZenityFolderPicker : public FolderPicker {
 public:
  MaybeType<Failure, std::optional<std::string>> Pick(NativeScreenManager* manager, const std::string& startFolder,
                                                      const std::string& title, const std::string& okText) override;
};

// The picker BrowseForFolder uses (not owned); null restores the zenity picker.
void SetFolderPicker(FolderPicker* picker);

// Shows the picker with the manager's mouse input switched off (`manager` may be null)
// and returns the chosen folder, or `initialPath` unchanged on a cancel. `title` and
// `okText` are localized already; the zenity dialog has no confirm label of its own to
// set. Fails when no dialog could be shown, or when the window quit while it was open
// (the dialog is then ended).
MaybeType<Failure, std::string> BrowseForFolder(NativeScreenManager* manager, const std::string& initialPath,
                                                const std::string& title, const std::string& okText);

// Whether `path` may be confirmed: an absolute path naming an existing folder.
bool IsValidFolderName(const std::string& path);

}  // namespace Vell
