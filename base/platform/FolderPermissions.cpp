#include "base/platform/FolderPermissions.h"

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/platform/ErrorText.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/PathBuffer.h"
#include "logging/Log.h"

namespace Vell::Permissions {

namespace {

// Who a group text stands for here.
struct Trustee {
  bool administrators = false;
  gid_t group = 0;
};

// Sets errno and answers false when the text names no group of this machine.
bool ResolveTrustee(const std::u16string& sid, Trustee& trustee) {
  if (sid == kAdministratorsSid) {
    trustee.administrators = true;
    return true;
  }
  if (sid != kUsersSid) {
    errno = EINVAL;
    return false;
  }
  const char* configured = std::getenv("VELL_SHARED_GROUP");
  const std::string name = configured != nullptr && *configured != '\0' ? configured : "users";
  struct group entry;
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  const int result = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr) {
    errno = result != 0 ? result : EINVAL;
    return false;
  }
  trustee.group = found->gr_gid;
  return true;
}

// The permission bits (rwx) that an access mask gives: the specific file rights or the
// generic ones.
mode_t BitsOf(uint32_t mask) {
  constexpr uint32_t kGenericAll = 0x10000000, kGenericExecute = 0x20000000,
                     kGenericWrite = 0x40000000, kGenericRead = 0x80000000;
  mode_t bits = 0;
  if (mask & (0x1 | kGenericAll | kGenericRead)) bits |= 4;
  if (mask & (0x2 | kGenericAll | kGenericWrite)) bits |= 2;
  if (mask & (0x20 | kGenericAll | kGenericExecute)) bits |= 1;
  return bits;
}

// Applies the grant to one file or folder; false with errno set on failure.
bool Apply(const char* path, const struct stat& info, bool keepInherited, const Trustee& trustee,
           mode_t bits) {
  const bool folder = S_ISDIR(info.st_mode);
  const mode_t old = info.st_mode & 07777;
  // Files get execute rights only where someone had them already.
  const mode_t grant = folder || (old & 0111) ? bits : (bits & 6);
  if (trustee.administrators) {
    if (keepInherited) return true;  // root may do anything already
    if (chown(path, 0, 0) != 0) return false;
    return chmod(path, folder ? 0700 : (0600 | (old & 0100))) == 0;
  }
  if (chown(path, static_cast<uid_t>(-1), trustee.group) != 0) return false;
  mode_t mode = keepInherited ? old : (old & 0700);
  mode |= grant << 3;
  if (folder) mode |= S_ISGID;
  return chmod(path, mode) == 0;
}

Failure SettingFailed() {
  const uint32_t error = GetLastError();
  Failure failure;
  failure.SetMessage("Failed setting security info: " + std::to_string(error));
  failure.GetFields()["error_code"] = StructuredLogging::Field::UInt(error);
  return failure;
}

// The thread's last error with `context` in front of the system's text.
Failure LastErrorFailure(const char* context) {
  const uint32_t error = GetLastError();
  char text[256];
  GetErrorText(error, text, sizeof(text));
  Failure failure;
  failure.SetMessage(std::string(context) + ": " + text);
  failure.SetCode(static_cast<int32_t>(error));
  return failure;
}

}  // namespace

MaybeType<Failure, void> GrantAccess(const std::string& path, bool keepInherited,
                                     const std::u16string& groupSid, uint32_t accessMask) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (keepInherited) return LastErrorFailure("Error getting security info");
    return SettingFailed();
  }
  Trustee trustee;
  if (!ResolveTrustee(groupSid, trustee)) {
    return LastErrorFailure("Failed to ConvertStringSidToSid");
  }
  const mode_t bits = BitsOf(accessMask);
  if (!Apply(path.c_str(), info, keepInherited, trustee, bits)) return SettingFailed();
  if (!S_ISDIR(info.st_mode)) return Ok();

  // What lies below takes the grant on, as inherited entries would reach it.
  std::error_code walk_error;
  std::filesystem::recursive_directory_iterator walk(path, walk_error);
  for (; !walk_error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(walk_error)) {
    const std::string entry = walk->path().string();
    struct stat below;
    if (lstat(entry.c_str(), &below) != 0) return SettingFailed();
    if (S_ISLNK(below.st_mode)) continue;
    if (!Apply(entry.c_str(), below, keepInherited, trustee, bits)) return SettingFailed();
  }
  if (walk_error) {
    errno = walk_error.value();
    return SettingFailed();
  }
  return Ok();
}

MaybeType<Failure, void> CreateDirectoryWithPermissions(const std::string& path, uint32_t mode) {
  if (path.empty()) return Failure("Invalid path");
  std::string folder = path;
  std::string parent = Platform::PathParent(folder);
  while (!FileSystem::Exists(parent.c_str())) {
    std::string above = Platform::PathParent(parent);
    if (above == parent) return Failure("Invalid path");
    folder = parent;
    parent = above;
  }
  if (!FileSystem::CreateDirectory(folder.c_str())) {
    Failure failure;
    failure.SetMessage("Failed to create directory " + folder);
    failure.GetFields()["path"] = StructuredLogging::Field::Text(folder);
    return failure;
  }
  auto grant = [&]() -> MaybeType<Failure, void> {
    if (mode == kAllUsersMayModify) return GrantAccess(folder, true, kUsersSid, kModifyMask);
    if (mode == kAdministratorsOnly) return GrantAccess(folder, false, kAdministratorsSid, kFullAccess);
    return Ok();
  };
  auto granted = grant();
  if (granted.Failed()) return granted;
  if (!FileSystem::CreateDirectoriesCString(path.c_str())) return Failure("Failed to create directory");
  // The folders just created below the granted one take its rights on.
  if (folder != path) return grant();
  return Ok();
}

bool IsElevated() { return geteuid() == 0; }

}  // namespace Vell::Permissions

namespace Vell {

bool HasFolderPermissions(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  Permissions::Trustee trustee;
  if (!Permissions::ResolveTrustee(Permissions::kUsersSid, trustee)) {
    Permissions::LastErrorFailure("HasFolderPermissions: Failed to ConvertStringSidToSid")
        .Logged(Log::ERROR);
    return false;
  }
  // Members of the group get the group's bits when the folder belongs to it, else the
  // bits of everyone else.
  const mode_t bits = info.st_gid == trustee.group ? (info.st_mode >> 3) & 7 : info.st_mode & 7;
  return bits == 7;
}

}  // namespace Vell
