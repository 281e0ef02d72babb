// The actions of the installer screens' buttons that edit the install options: the
// folder pickers of the advanced options and move-install screens, and the advanced
// options' install button. They run on the UI thread from the buttons' clicks; the
// install they start runs through the model's function objects, which the launcher
// fills.
#pragma once

namespace Vell {

class AdvancedOptionsScreen;
class MoveInstallScreen;

// The chosen location is the screen's path text, normalised. Without a known product
// folder it becomes the install location; a product folder that differs from it (in any
// case) is dropped and the chosen location used; one equal to it is kept, so the client
// goes next to the product. Then the model's onInstall gets the options.
void InstallWithChosenLocation(AdvancedOptionsScreen& screen);

// Opens the folder picker at the screen's path text, titled by
// "install_intro.browse_install_folder". The picked folder (the start path on a cancel)
// gets the folder-name rule (ui/InstallOptions.h) and becomes the path text, shown at
// the next drawing. A picker that cannot be shown is logged and changes nothing.
void BrowseInstallFolder(AdvancedOptionsScreen& screen);
void BrowseInstallFolder(MoveInstallScreen& screen);

}  // namespace Vell
