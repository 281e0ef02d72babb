// The install options and the model the installer's screens share.
//
// The installer flow (in the launcher) reads what is to be installed, fills one
// InstallOptions and one InstallScreenModel, and copies the model into the install
// intro, advanced options and move-install screens, each of which keeps its own copy:
// an edit on one screen (the advanced options' location, the move-install folder) does
// not reach the others. The screens draw the model and call its function objects, which
// the launcher fills: they hand the user's choices and actions back to the installer's
// flow, which does the work and reports it; the screens never start work themselves.
//
// Plain data; the flow writes a model before it asks for the screen that shows it, the
// UI thread reads it afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"
#include "products/ProductSettings.h"

namespace Vell {

struct InstallOptions {
  // The folder the user sees as the install location: the parent of the client's and
  // the product's folders.
  std::string installLocation;
  // The folder of a product install already present, when one is known.
  std::optional<std::string> productFolder;
  // Present for a product install.
  std::optional<ProductInstall> productInstall;
  bool createShortcut = true;
  bool createUninstallKey = true;
  // The user chose installLocation (or the product folder kept) on the advanced options
  // screen, as against the default the installer filled in.
  bool locationChosen = false;
  // The folder picked on the move-install screen, set when the user continues there.
  std::optional<std::string> chosenFolder;
};

// What the installer's screens tell their model besides the installs they ask for.
enum class InstallScreenAction {
  kInstallerClosed,        // the window was closed on the install intro
  kAdvancedOptionsOpened,  // the intro's link opened the advanced options
  kAdvancedOptionsClosed,  // the window was closed on the advanced options
};

struct InstallScreenModel {
  // A product install section was read: the intro shows its advanced options link.
  bool isProductInstall = false;
  // Bytes to download; 0 when no size was computed.
  uint64_t installSize = 0;
  // Starts an install with folder preparation.
  std::function<void(InstallOptions)> onInstall;
  // Starts an install into the folder chosen on the move-install screen.
  std::function<void(InstallOptions)> onResumeInstall;
  InstallOptions options;
  // Told of the actions above, on the UI thread; may be empty.
  std::function<void(InstallScreenAction)> onAction;
};

// The folder-name rule of install locations: a path whose lower-cased text does not hold
// "vell games" anywhere gets a last part "Vell Games" (Paths::Join); others stay as they
// are.
std::string ApplyInstallFolderNameRule(const std::string& path);

// The install folder itself when it exists, else its nearest existing ancestor; nothing
// for a path that is not absolute. A folder to be installed into may not exist yet, but
// the volume it will be on does.
std::optional<std::string> NearestExistingFolder(const std::string& path);

// Bytes free to this user on the volume that will hold the folder `path`; when it cannot
// be queried, a failure that says why (no folder named, a path that is not absolute, the
// system's error).
MaybeType<Failure, uint64_t> FreeSpaceOfFolder(const std::string& path);

// How the install flows name a full disk after their heading and body (MoveInstallScreen),
// for whoever meets one: "Folder: <folder>; free: <free>, needed: <needed>; the error met:
// <met>", sizes in KiB, MiB or GiB, a figure that is not known as "unknown (<why>)". Where
// the failure met names another folder whose disk it found full (PatchErrors::FullFolderOf:
// the install's records kept apart), that folder and `fullFree`, the space free on its
// volume, come first, then the install folder's figures. An empty `folder` is "none is
// named"; a failure without a message adds no error.
std::string FullDiskFigures(const std::string& folder, const MaybeType<Failure, uint64_t>& free,
                            const MaybeType<Failure, uint64_t>& needed, const MaybeType<Failure, uint64_t>& fullFree,
                            const Failure& met);

}  // namespace Vell
