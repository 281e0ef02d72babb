/*
 * Finds folders from environment variables first and from fixed or account-based defaults after
 * them. GetShellFolderPath strips the create flag, lets Resolve choose the path and, when asked,
 * has ReachNamedFolder make it. ShellFolderVariable walks the same choices but answers with the
 * variable's name, so a change of order in Resolve has to be repeated there. GetAccountHomeFolders
 * stands apart and lists homes from a file or from the user database. No answer is cached: a
 * changed variable counts from the next call.
 */
#include "base/platform/ShellFolders.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/Mutex.h"
#include "base/platform/ErrnoMapping.h"
#include "base/platform/TrustedPath.h"

namespace Vell::Platform {

namespace {

// HRESULT_FROM_WIN32.
int32_t HresultFromWin32(uint32_t error) {
  // The Win32 number goes into the low 16 bits under facility 7, so 5 becomes 0x80070005. Zero is
  // answered with E_FAIL, because a failure without a number must still read as a failure.
  return error == 0 ? kShellFolderFail : static_cast<int32_t>(0x80070000u | (error & 0xFFFFu));
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// Stops at one character so that the root stays "/": "/data//" becomes "/data", and "//" becomes
// "/".
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool GetHomeFolder(std::string& out) {
  const char* home = std::getenv("HOME");
  if (IsAbsolute(home)) {
    out = WithoutTrailingSlash(home);
    return true;
  }
  // With HOME unset or relative, the account is the effective user, the one whose rights the
  // process acts with.
  return GetHomeFolderOf(static_cast<uint32_t>(geteuid()), out);
}

bool GetHomeFolderOf(uint32_t account, std::string& out) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r also returns 0 when the account does not exist, and tells so by a null result,
  // hence both tests. The strings of the entry lie in the buffer, so the folder is copied into
  // `out` before the buffer goes.
  if (getpwuid_r(static_cast<uid_t>(account), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && IsAbsolute(found->pw_dir)) {
    out = WithoutTrailingSlash(found->pw_dir);
    return true;
  }
  return false;
}

std::vector<std::string> GetAccountHomeFolders() {
  std::vector<std::string> homes;
  // Both sources below pass through this filter. The trailing slash goes before the comparison, so
  // "/home/a" and "/home/a/" count as one home; the linear search keeps the order in which the
  // homes were first seen.
  const auto add = [&homes](const char* folder) {
    if (!IsAbsolute(folder)) return;
    std::string home = WithoutTrailingSlash(folder);
    if (home != "/" && std::find(homes.begin(), homes.end(), home) == homes.end()) homes.push_back(std::move(home));
  };
  std::vector<char> buffer(16384);
  if (const char* file = std::getenv(kAccountListVariable)) {
    std::FILE* list = std::fopen(file, "re");
    // A named file that cannot be opened gives an empty list and does not fall back to the real
    // user database.
    if (list == nullptr) return homes;
    for (;;) {
      struct passwd entry;
      struct passwd* found = nullptr;
      const int error = fgetpwent_r(list, &entry, buffer.data(), buffer.size(), &found);
      // A line larger than the buffer is read again into a larger one.
      if (error == ERANGE && buffer.size() < (1u << 20)) {
        // The size doubles from 16 KiB and stops growing at 1 MiB, after six doublings. A line
        // that does not fit even then ends the loop below with ERANGE.
        buffer.resize(buffer.size() * 2);
        continue;
      }
      // The end of the file and a read error both end the loop, and the homes gathered so far are
      // kept.
      if (error != 0 || found == nullptr) break;
      add(found->pw_dir);
    }
    std::fclose(list);
    return homes;
  }
  // The user database is read through one enumeration per process.
  static Mutex enumeration;
  // setpwent, getpwent_r and endpwent share one position for the whole process. The lock is held
  // until after endpwent, so two callers here cannot take records from each other's pass.
  MutexLock hold(enumeration);
  // Rewinds to the first record, so an enumeration left half read elsewhere does not shorten this
  // one.
  setpwent();
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int error = getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    // A record larger than the buffer is read again into a larger one.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) break;
    add(found->pw_dir);
  }
  endpwent();
  return homes;
}

namespace {

// An XDG variable when it holds an absolute path, else the home folder plus `fallback`.
bool XdgFolder(const char* variable, const char* fallback, std::string& out) {
  const char* value = std::getenv(variable);
  // A relative or empty value counts as unset and leads to the home folder, whereas Resolve fails
  // on such a value in an override.
  if (IsAbsolute(value)) {
    out = WithoutTrailingSlash(value);
    return true;
  }
  std::string home;
  if (!GetHomeFolder(home)) return false;
  out = home + fallback;
  return true;
}

// The null answer doubles as the test for an unknown folder number. Callers remove CreateFlag
// first, since a number that still carries it matches no case.
const char* OverrideName(uint32_t folder) {
  switch (folder) {
    case ShellFolderId::UserPrograms: return "VELL_SHELL_FOLDER_USER_PROGRAMS";
    case ShellFolderId::UserDesktop: return "VELL_SHELL_FOLDER_USER_DESKTOP";
    case ShellFolderId::CommonPrograms: return "VELL_SHELL_FOLDER_COMMON_PROGRAMS";
    case ShellFolderId::CommonDesktop: return "VELL_SHELL_FOLDER_COMMON_DESKTOP";
    case ShellFolderId::LocalAppData: return "VELL_SHELL_FOLDER_LOCAL_APPDATA";
    case ShellFolderId::CommonAppData: return "VELL_SHELL_FOLDER_COMMON_APPDATA";
    default: return nullptr;
  }
}

int32_t Resolve(uint32_t folder, std::string& out) {
  const char* name = OverrideName(folder);
  if (name == nullptr) return kShellFolderInvalidArg;
  if (const char* value = std::getenv(name)) {
    // An override that is set but unusable fails at once; falling through to the default would
    // hide the mistake and use a folder nobody asked for.
    if (!IsAbsolute(value)) return kShellFolderFail;
    out = WithoutTrailingSlash(value);
    return kShellFolderOk;
  }
  bool found = false;
  switch (folder) {
    case ShellFolderId::LocalAppData:
      found = XdgFolder("XDG_DATA_HOME", "/.local/share", out);
      break;
    case ShellFolderId::CommonAppData:
      out = "/var/lib";
      found = true;
      break;
    case ShellFolderId::UserDesktop:
    case ShellFolderId::CommonDesktop:
      found = XdgFolder("XDG_DESKTOP_DIR", "/Desktop", out);
      break;
    case ShellFolderId::UserPrograms:
      // Asking for LocalAppData through Resolve makes the menu follow that folder's override too:
      // with VELL_SHELL_FOLDER_LOCAL_APPDATA=/data/ the answer is /data/applications. The
      // recursion is one level deep.
      found = Resolve(ShellFolderId::LocalAppData, out) == kShellFolderOk;
      if (found) out += "/applications";
      break;
    case ShellFolderId::CommonPrograms:
      out = "/usr/local/share/applications";
      found = true;
      break;
  }
  return found ? kShellFolderOk : kShellFolderFail;
}

}  // namespace

const char* ShellFolderVariable(uint32_t folder) {
  folder &= ~ShellFolderId::CreateFlag;
  const char* name = OverrideName(folder);
  if (name == nullptr) return nullptr;
  // A set override is named whatever its value, because Resolve stops at it even when it then
  // fails.
  if (std::getenv(name) != nullptr) return name;
  const char* xdg = nullptr;
  switch (folder) {
    case ShellFolderId::LocalAppData:
    case ShellFolderId::UserPrograms:
      // Resolve derives the user programs menu from LocalAppData, so that folder's override
      // decides here for both.
      if (std::getenv("VELL_SHELL_FOLDER_LOCAL_APPDATA") != nullptr) return "VELL_SHELL_FOLDER_LOCAL_APPDATA";
      xdg = "XDG_DATA_HOME";
      break;
    case ShellFolderId::UserDesktop:
    case ShellFolderId::CommonDesktop:
      xdg = "XDG_DESKTOP_DIR";
      break;
    default:
      return nullptr;
  }
  if (IsAbsolute(std::getenv(xdg))) return xdg;
  // Null as well when HOME is not absolute, since the home folder then comes from the user
  // database and no variable decides it.
  return IsAbsolute(std::getenv("HOME")) ? "HOME" : nullptr;
}

int32_t GetShellFolderPath(uint32_t folder, std::string& out) {
  // The path is built in a local, so a failure in Resolve or while making the folder leaves `out`
  // as it was.
  std::string path;
  const int32_t result = Resolve(folder & ~ShellFolderId::CreateFlag, path);
  if (result != kShellFolderOk) return result;
  if ((folder & ShellFolderId::CreateFlag) != 0) {
    // Made as any folder a user names is (TrustedPath.h): a link that another account
    // could have put on the way makes nothing past it.
    const NamedFolder made = ReachNamedFolder(path, MissingFolders::kMake);
    if (made.error != 0) return HresultFromWin32(made.error);
  }
  out = path;
  return kShellFolderOk;
}

}  // namespace Vell::Platform
