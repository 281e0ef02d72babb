// A moved install's records follow it: a client of this account that runs from its
// install's folder (the one the install's patch database records, launcher/InstallMetadata.h)
// in a folder that an install root recorded in this account's key store named when a
// client last ran from it (the same folder, told from one made later at its number:
// InstallPermissions::ReadOwnRecordedRoots), while that root's path no longer leads there,
// finds the install moved. It then records the new place in what the uninstall and the
// installer read: the products of the install (each only where the product's own patch
// database proves its folder at the new place) get their settings file's paths and their
// uninstall key's "InstallLocation" moved, the installs registry and the products'
// uninstall strings name the new place, and the root itself is recorded as the new place
// (last, so that a run cut short is completed by the next). A run from the root's recorded
// place records the folder it names, where nothing did yet.
//
// Nothing is read as a place from a file others may write: the places come from this
// account's key store and the folder the client runs from. Every step that cannot be done
// is logged and passed over; the run goes on. The client's patch database is read only
// under its installation's update lock (SelfUpdateLock), as the self-update reads it:
// while another launcher holds the lock nothing is looked at. One call at a time, on the
// launcher's thread, before its flows.
#pragma once

#include "base/Folders.h"

namespace Vell {

void FollowMovedInstall(const Paths::Folders& folders);

}  // namespace Vell
