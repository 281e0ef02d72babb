// Shell folders: where the desktop, the application menu and the application-data
// folders are, for the current user and for all users.
//
// Folders are asked for by the shell's folder numbers, and the answer is an HRESULT as the
// shell gives it (0 success; a failing one has its top bit set), so callers keep their
// failure paths. Each folder comes from an environment override when one is set
// ("VELL_SHELL_FOLDER_<NAME>", see below), else from the XDG base directories:
//
//   folder                  override name    default
//   user application data   LOCAL_APPDATA    $XDG_DATA_HOME, else ~/.local/share
//   common application data COMMON_APPDATA   /var/lib
//   user desktop            USER_DESKTOP     $XDG_DESKTOP_DIR, else ~/Desktop
//   common desktop          COMMON_DESKTOP   the user desktop (there is no shared one)
//   user programs menu      USER_PROGRAMS    <user application data>/applications
//   common programs menu    COMMON_PROGRAMS  /usr/local/share/applications
//
// An override that is not an absolute path (the empty text included) makes the folder
// unavailable: the call fails with E_FAIL. With the create flag a missing folder is
// created, as a folder a user names is made (ReachNamedFolder, TrustedPath.h: a link on
// the way that another account could have put there makes nothing past it); when it
// cannot be, the call fails with the HRESULT of the system error (E_ACCESSDENIED for
// such a link).
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vell::Platform {

namespace ShellFolderId {
constexpr uint32_t UserPrograms = 0x02;
constexpr uint32_t UserDesktop = 0x10;
constexpr uint32_t CommonPrograms = 0x17;
constexpr uint32_t CommonDesktop = 0x19;
constexpr uint32_t LocalAppData = 0x1C;
constexpr uint32_t CommonAppData = 0x23;
// Added to a folder number: create the folder when it is missing.
constexpr uint32_t CreateFlag = 0x8000;
}  // namespace ShellFolderId

constexpr int32_t kShellFolderOk = 0;
constexpr int32_t kShellFolderFail = static_cast<int32_t>(0x80004005u);          // E_FAIL
constexpr int32_t kShellFolderInvalidArg = static_cast<int32_t>(0x80070057u);    // E_INVALIDARG

// `out` receives the folder (no trailing separator) on success and is left unchanged on
// failure.
int32_t GetShellFolderPath(uint32_t folder, std::string& out);

// The environment variable whose value GetShellFolderPath takes for the folder `folder`
// (its override, an XDG variable, or HOME for a folder in the home folder); null where the
// folder is one of the system's that no variable names.
const char* ShellFolderVariable(uint32_t folder);

// The user's home folder ($HOME, else the account's); false when there is none.
bool GetHomeFolder(std::string& out);
// The home folder that the user database records for the user with the id `account`;
// false when there is none.
bool GetHomeFolderOf(uint32_t account, std::string& out);
// The home folder of every account the user database knows, each once and without a
// trailing separator, in the database's order; an account whose home is not an absolute
// path, or is the file system's root, adds none. Where the variable kAccountListVariable
// names a file, that file, in the user database's own format (/etc/passwd's lines), is
// read instead, so that tests name the accounts; a file that cannot be read lists none.
std::vector<std::string> GetAccountHomeFolders();
inline constexpr char kAccountListVariable[] = "VELL_ACCOUNT_LIST_FILE";

}  // namespace Vell::Platform
