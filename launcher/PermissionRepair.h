// The permission repair (--repair-permissions): the folder that holds the data folder,
// the install root (and, when the launcher runs elevated, the shortcut folders), the
// folder of every recorded product and the client's own folder are given the access "all
// users may modify" (products/InstallPermissions.h) where this run makes them (a missing
// root) or a record of this account names them as installs (the client's folder, by its
// patch database or by this account's own key store, products/InstallPlaces.h), and so
// are the program's own data folders where nobody else could have changed them; a folder
// that stands already and is none of these keeps its rights, and the report says so. The
// client is the program's own folder, or, for a copy of the program kept apart from the
// install (as root keeps one), the client that the installs registry or this account's
// own record names. What this process may not grant goes to the agent
// (agent/AgentController.h), started when its link is not connected, unless the
// arguments hold --disable-elevation.
//
// Runs on the launcher thread; the flow decision turns its outcome into the launcher result.
#pragma once

#include "base/MaybeType.h"
#include "launcher/LauncherContext.h"

namespace Vell {

// Prepares the folders; the first folder left unprepared fails it, as does a failed
// start of the agent or its route ("Failed preparing directories with agent").
MaybeType<Failure, void> RepairPermissions(const LauncherContext& context, const FlowServices& services);

}  // namespace Vell
