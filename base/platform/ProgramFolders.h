// The folders the process works in: its executable's path and folder, a named folder in
// the machine-wide or per-user application-data folders (created on the way) and the
// temporary folder. All paths are UTF-8 with '/' separators.
//
// The start-up code builds the process's folder set from these (through the maker's
// folders of products/MakerFolders.h), and the file layer takes its temporary files from
// the temporary folder. Stateless; any thread.
#pragma once

#include <string>

namespace Vell::Paths {

// The running executable's full path, the name it was started under; empty when the
// system cannot tell. After its file was replaced by another (a self-update renames the
// new release over it) or deleted, it is still that name.
void GetExecutablePath(std::string& out);
// The folder that holds the running executable, with its trailing separator.
void GetExecutableFolder(std::string& out);

// The machine-wide data folder `name`: that folder in the common application-data folder,
// or, when that is not available or this process may not write there, in the per-user
// application-data folder. False, with `out` unchanged, when neither is available, and
// when a link on the way to the one taken is not followed (a folder the environment names
// is reached as one a user names, ReachNamedFolder, TrustedPath.h), or a folder that an
// environment variable names can be no folder at all (a file, or more links than the
// system follows, on its way): then `refused`, when given, receives what to say of it,
// naming the variable where one named the folder, and no other folder is taken in its
// place. Made where missing, and nothing past such a link.
bool GetPersistentDataFolderNamed(const char* name, std::string& out, std::string* refused = nullptr);
// The folder `name` in the per-user application-data folder, made where missing; false,
// `out` unchanged, when there is none (`refused` as above).
bool GetUserDataFolderNamed(const char* name, std::string& out, std::string* refused = nullptr);

// The system's temporary folder with its trailing separator ($TMPDIR, else /tmp/).
std::string GetTempFolder();

}  // namespace Vell::Paths
