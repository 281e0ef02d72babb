/*
 * Works out, from owners, modes and access lists, which accounts could have written a file or
 * changed a folder, and what this process may do there itself. Rights are read from open
 * descriptors into AccessRights and put to the access model; OthersOnTheWay settles whether a
 * file's writers may change a folder. One call changes anything on disk: it hands a file to the
 * folder's group. The others answer questions, and where rights cannot be read the answer is the
 * refusing one.
 */
#include "base/platform/SharedFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/platform/RemovableByOthers.h"

namespace Vell::Platform {

namespace {

bool IsTrusted(uint32_t account) { return account == 0 || account == static_cast<uint32_t>(geteuid()); }

// Whether `account` could have put its file into the open folder `folder` only as one who
// may write the database of `database`: it may add entries there, and every account other
// than this one and root that may is such a one.
bool PutThereAsADatabaseWriter(uint32_t account, int folder, const AccessRights& database) {
  // The account itself must be able to add entries here; otherwise its file came by another path,
  // and the folder's writers prove nothing about it.
  AccessRights rights;
  if (ReadAccessRights(folder, rights) != 0 || !rights.IsFolder() ||
      !AccountMayHave(account, rights, kWriteAndSearch)) {
    return false;
  }
  // Empty lists pass: where only this account and root may add entries besides database writers,
  // there is nobody left to check.
  const OtherAccounts adders = OthersWhoMay(rights, kWriteAndSearch);
  return !adders.everyone &&
         std::all_of(adders.users.begin(), adders.users.end(),
                     [&](uint32_t user) { return AccountHas(user, database, kWriteRight); }) &&
         std::all_of(adders.groups.begin(), adders.groups.end(),
                     [&](uint32_t group) { return GroupHas(group, database, kWriteRight); });
}

}  // namespace

// The group's bits count only under the mask: bits 7 with mask 5 leave 5, which lacks write, so
// the folder is not the group's.
std::optional<uint32_t> GroupThatMayWrite(int folder) {
  AccessRights rights;
  if (ReadAccessRights(folder, rights) != 0 || !S_ISDIR(rights.mode)) return std::nullopt;
  // A folder everyone may write is no group's.
  if ((rights.groupBits & rights.mask & kWriteAndSearch) != kWriteAndSearch || (rights.mode & S_IWOTH) != 0) {
    return std::nullopt;
  }
  return rights.group;
}

void ShareWithFolderGroup(int folder, int file) {
  const std::optional<uint32_t> group = GroupThatMayWrite(folder);
  if (!group) return;
  struct stat info;
  // A second name could lie in a folder with other writers, and sharing the file here would open
  // it there too.
  if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != geteuid()) return;
  // The group goes first: if the file cannot be given to it, the mode stays, since widening it
  // would let the old group write.
  if (info.st_gid != *group && fchown(file, static_cast<uid_t>(-1), *group) != 0) return;
  // 0600 becomes 0660, and 0606 becomes 0664. The comparison below takes in the setuid, setgid and
  // sticky bits, so a file carrying one of them is reset even when its permissions already fit.
  const mode_t mode = ((info.st_mode & 0777) | S_IRGRP | S_IWGRP) & ~static_cast<mode_t>(S_IWOTH);
  if ((info.st_mode & 07777) != mode) (void)fchmod(file, mode);
}

bool WrittenOnlyByWritersOf(const FileAttributes& file, const AccessRights& rights, const AccessRights& database,
                            int folder) {
  if (!file.isRegularFile || file.links != 1) return false;
  const OtherAccounts writers = OthersWhoMay(rights, kWriteRight);
  if (writers.everyone) return false;
  // Every group that may write it, whoever holds it: a file written through its group is
  // believed only as far as the database is.
  const auto GroupWrites = [&](uint32_t group, uint32_t bits) {
    // A group without effective write passes unexamined: bits 6 under mask 4 leave only read.
    return (bits & rights.mask & kWriteRight) == 0 || GroupHas(group, database, kWriteRight);
  };
  if (!GroupWrites(rights.group, rights.groupBits)) return false;
  for (const AccessRights::Named& group : rights.groups) {
    if (!GroupWrites(group.id, group.bits)) return false;
  }
  for (uint32_t user : writers.users) {
    if (AccountHas(user, database, kWriteRight)) continue;
    // Only the owner gets this second chance, because owning the file is what ties an account to
    // having put it in the folder. An account that merely has a list entry must be able to write
    // the database.
    if (user != rights.owner || !PutThereAsADatabaseWriter(user, folder, database)) return false;
  }
  return true;
}

FileAttributes AttributesOfStat(const struct stat& info) {
  FileAttributes attributes;
  attributes.size = static_cast<uint64_t>(info.st_size);
  attributes.mode = info.st_mode;
  attributes.owner = info.st_uid;
  attributes.group = info.st_gid;
  attributes.links = static_cast<uint32_t>(info.st_nlink);
  attributes.isDirectory = S_ISDIR(info.st_mode);
  attributes.isRegularFile = S_ISREG(info.st_mode);
  attributes.isSymbolicLink = S_ISLNK(info.st_mode);
  return attributes;
}

// Under a POSIX access list the group bits of the mode show the mask, so a named entry that grants
// write fails here as well. 0644 passes, 0664 does not.
bool WrittenOnlyByThisAccount(const FileAttributes& file) {
  return file.isRegularFile && file.links == 1 && IsTrusted(file.owner) && (file.mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Built to satisfy WrittenOnlyByThisAccount, without a file on disk.
FileAttributes ThisAccountsOwnFile() {
  FileAttributes own;
  own.mode = S_IFREG | 0600;
  own.owner = static_cast<uint32_t>(geteuid());
  own.group = static_cast<uint32_t>(getegid());
  own.links = 1;
  own.isRegularFile = true;
  return own;
}

bool MayWriteFolder(const AccessRights& written, int folder) {
  const OthersOnTheWay accounts = OthersOnTheWay::BegunBy(written);
  // Decided before the folder is looked at, so with no other writers even a folder whose rights
  // cannot be read gives true.
  if (!accounts.Any()) return true;
  FileAttributes attributes;
  AccessRights rights;
  if (GetAttributesOfOpen(folder, attributes) != 0 || !attributes.isDirectory ||
      ReadAccessRights(folder, rights) != 0) {
    return false;
  }
  // Who may remove an entry of the folder's owner's from it may add and remove entries
  // there (in a sticky folder, only as its owner).
  return accounts.CouldRemove(rights, attributes);
}

ChangeCheck MayChangeIn(int folder, const std::string& name, bool inPlace) {
  ChangeCheck check;
  struct stat entry;
  const bool exists = fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
  // AT_EACCESS asks with the effective ids; the default would be the real ones. Only a denial or a
  // read-only file system counts as refusal; other errors do not.
  if (inPlace && exists && S_ISREG(entry.st_mode) &&
      faccessat(folder, name.c_str(), R_OK | W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
      (errno == EACCES || errno == EPERM || errno == EROFS)) {
    check.refused = ChangeRefused::kFile;
    GetAttributesIn(folder, name, check.attributes);
    return check;
  }
  if (faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    check.refused = ChangeRefused::kFolder;
    GetAttributesOfOpen(folder, check.attributes);
    return check;
  }
  struct stat info;
  // The write check above succeeds in a sticky folder even for entries that may not be taken out,
  // so ownership is compared here. In a folder of mode 01777 owned by root, account 1000 is
  // refused an entry of account 1001, but not a name that is still free.
  if (!inPlace && exists && geteuid() != 0 && fstat(folder, &info) == 0 && (info.st_mode & S_ISVTX) != 0 &&
      entry.st_uid != geteuid() && info.st_uid != geteuid()) {
    check.refused = ChangeRefused::kSticky;
    GetAttributesOfOpen(folder, check.attributes);
  }
  return check;
}

bool InGroup(uint32_t group) {
  // Asked separately because getgroups need not list the effective group.
  if (getegid() == group) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // A failure gives -1, so the loop does not run and the answer is false.
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<size_t>(i)] == group) return true;
  }
  return false;
}

std::string AccountName(uint32_t account) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A missing account returns 0 with a null result, hence both tests. The name points into the
  // buffer and is copied out before that goes.
  if (getpwuid_r(static_cast<uid_t>(account), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "account " + std::to_string(account);
}

std::string GroupName(uint32_t group) {
  struct group entry;
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  // A group whose record, member list included, outgrows the buffer is shown by number, as an
  // unknown one is.
  if (getgrgid_r(static_cast<gid_t>(group), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return "group " + std::to_string(group);
}

}  // namespace Vell::Platform
