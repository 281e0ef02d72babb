// The folders the process works in: its executable's path and folder, the machine-wide
// and per-user data folders ("Vell Games" below the application-data folders, created on
// the way) and the temporary folder. All paths are UTF-8 with '/' separators.
//
// The start-up code builds the process's folder set from these, the machine settings keep
// machine.cfg in the persistent data folder, and the patcher takes its temporary files
// from the temporary folder. Stateless; any thread.
#pragma once

#include <string>

namespace Vell::Paths {

// The maker's folder below the application-data folders.
inline constexpr char kMakerFolderName[] = "Vell Games";

// The running executable's full path, the name it was started under; empty when the
// system cannot tell. After its file was replaced by another (a self-update renames the
// new release over it) or deleted, it is still that name.
void GetExecutablePath(std::string& out);
// The folder that holds the running executable, with its trailing separator.
void GetExecutableFolder(std::string& out);

// The machine-wide data folder: "Vell Games" in the common application-data folder, or,
// when that is not available or this process may not write there, in the per-user
// application-data folder. False, with `out` unchanged, when neither is available.
bool GetPersistentDataFolder(std::string& out);
// "Vell Games" in the per-user application-data folder; false, `out` unchanged, when
// there is none.
bool GetUserDataFolder(std::string& out);

// The system's temporary folder with its trailing separator ($TMPDIR, else /tmp/).
std::string GetTempFolder();

}  // namespace Vell::Paths
