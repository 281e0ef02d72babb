// The maker's data folders: "Vell Games" below the system's application-data folders,
// created on the way. The start-up builds the process's folder set from them, the machine
// settings keep machine.cfg in the persistent one, and the installs registry lies there.
// All paths are UTF-8 with '/' separators. Stateless; any thread.
#pragma once

#include <string>

namespace Vell::Paths {

// The maker's folder below the application-data folders.
inline constexpr char kMakerFolderName[] = "Vell Games";

// The machine-wide data folder: "Vell Games" in the common application-data folder, or,
// when that is not available or this process may not write there, in the per-user
// application-data folder. False, with `out` unchanged, when neither is available, or
// when a link on the way that another account could have put there is not followed:
// then `refused`, when given, says so, naming the link (GetPersistentDataFolderNamed).
bool GetPersistentDataFolder(std::string& out, std::string* refused = nullptr);
// "Vell Games" in the per-user application-data folder; false, `out` unchanged, when
// there is none (`refused` as above).
bool GetUserDataFolder(std::string& out, std::string* refused = nullptr);

}  // namespace Vell::Paths
