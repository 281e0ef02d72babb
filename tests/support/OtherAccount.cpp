/*
 * Runs test code under other user and group ids, builds command lines that do the same for a whole
 * program, and sets up folders whose owners and modes such accounts meet. The in-process runs
 * share one fork-and-wait helper: the caller passes in how the child drops its ids, and the
 * outcome comes back as an exit code, or -1 for a run that gave none. The command-line builders
 * start nothing; setpriv drops the ids when the caller runs the list. The link helper uses the
 * in-process runs to create its link and to probe the folder.
 */
#include "tests/support/OtherAccount.h"

#include <grp.h>
#include <pwd.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <signal.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace Vell::Testing {

bool CanActAsOtherAccounts() { return geteuid() == 0; }

namespace {

// Runs `body` in a child that takes its ids by `drop` (false: it could not) and waits for it.
int RunInChild(const std::function<bool()>& drop, const std::function<int()>& body, uint64_t timeoutMs) {
  if (!CanActAsOtherAccounts()) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!drop()) _exit(125);
    // The mask keeps the eight bits an exit status carries: 1 stays 1, and a body's -1 arrives as
    // 255, apart from the -1 of a failed run. A body that returns 125 looks like a failed drop.
    _exit(body() & 0xff);
  }
  const uint64_t stepMs = 5;
  // Polls, because waitpid has no time limit. `waited` adds up the pauses, not the clock: 30000 ms
  // allows 6000 pauses of 5 ms, and a limit of 0 asks once before killing.
  for (uint64_t waited = 0;; waited += stepMs) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (ended < 0 && errno != EINTR) return -1;
    if (waited >= timeoutMs) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    const timespec pause{0, static_cast<long>(stepMs * 1000000)};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

int RunAsAccount(uid_t user, gid_t group, const std::function<int()>& body, uint64_t timeoutMs) {
  // Groups first: once the user id is dropped, the group ids can no longer change.
  const auto drop = [&] {
    // Setting the real, effective and saved ids leaves the child no way back to root; a failed
    // step stops the chain, so `body` never runs half dropped.
    return setgroups(0, nullptr) == 0 && setresgid(group, group, group) == 0 && setresuid(user, user, user) == 0;
  };
  return RunInChild(drop, body, timeoutMs);
}

int RunAsMember(uid_t user, const std::function<int()>& body, uint64_t timeoutMs) {
  const struct passwd* account = getpwuid(user);
  if (account == nullptr) return -1;
  // Copied, because getpwuid's result lives in storage that a later lookup may overwrite.
  const std::string name = account->pw_name;
  const gid_t group = account->pw_gid;
  const auto drop = [&] {
    return initgroups(name.c_str(), group) == 0 && setresgid(group, group, group) == 0 &&
           setresuid(user, user, user) == 0;
  };
  return RunInChild(drop, body, timeoutMs);
}

std::vector<std::string> AsStranger(const std::vector<std::string>& command) {
  return AsAccount(kStrangerId, kStrangerId, command);
}

std::vector<std::string> AsAccount(uid_t user, gid_t group, const std::vector<std::string>& command) {
  std::vector<std::string> asAccount = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                                        "--regid=" + std::to_string(group), "--clear-groups", "--"};
  asAccount.insert(asAccount.end(), command.begin(), command.end());
  return asAccount;
}

std::vector<std::string> AsMember(uid_t user, gid_t group, const std::vector<std::string>& command) {
  std::vector<std::string> asMember = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                                       "--regid=" + std::to_string(group), "--init-groups", "--"};
  asMember.insert(asMember.end(), command.begin(), command.end());
  return asMember;
}

std::optional<gid_t> SharedGroup() {
  const struct group* found = getgrnam("users");
  return found != nullptr ? std::optional<gid_t>(found->gr_gid) : std::nullopt;
}

bool MakeSharedFolder(const std::string& folder, gid_t group, bool& withAccessList) {
  withAccessList = false;
  // The folder stays private (0700) until its group is right; chmod then sets the full mode, which
  // the umask does not touch.
  if (mkdir(folder.c_str(), 0700) != 0 || chown(folder.c_str(), 0, group) != 0 || chmod(folder.c_str(), 02775) != 0) {
    return false;
  }
  struct {
    posix_acl_xattr_header header;
    posix_acl_xattr_entry entries[3];
  } acl;
  acl.header.a_version = POSIX_ACL_XATTR_VERSION;
  const uint16_t tags[3] = {ACL_USER_OBJ, ACL_GROUP_OBJ, ACL_OTHER};
  const uint16_t bits[3] = {7, 7, 5};
  for (int i = 0; i < 3; ++i) {
    acl.entries[i].e_tag = tags[i];
    acl.entries[i].e_perm = bits[i];
    acl.entries[i].e_id = static_cast<uint32_t>(ACL_UNDEFINED_ID);
  }
  if (setxattr(folder.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) == 0) {
    withAccessList = true;
    return true;
  }
  // A file system without access lists still counts as success, with `withAccessList` left false;
  // any other error fails and leaves the folder in place.
  return errno == ENOTSUP || errno == EOPNOTSUPP;
}

bool OpenToEveryAccount(const std::string& folder) {
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error || chmod(folder.c_str(), 01777) != 0) return false;
  // The folders above, up to the temporary folder, only need to let others pass.
  for (std::filesystem::path above = std::filesystem::path(folder).parent_path();
       !above.empty() && above != temp && above != above.root_path(); above = above.parent_path()) {
    struct stat info;
    if (stat(above.c_str(), &info) != 0) return false;
    // Adds only the passing bits that are missing: 0700 becomes 0711, while 0755 stays as it is.
    if ((info.st_mode & 0011) != 0011 && chmod(above.c_str(), (info.st_mode & 07777) | 0011) != 0) return false;
  }
  return true;
}

std::string StrangersLinkInAnOpenFolder(const std::string& folder, const std::string& target) {
  // The umask may have cut mkdir's mode, so chmod sets it again.
  if (mkdir(folder.c_str(), 0777) != 0 || chmod(folder.c_str(), 0777) != 0) return {};
  const std::string link = folder + "/link";
  if (RunAsStranger([&] { return symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1; }) != 0) return {};
  struct stat made;
  if (lstat(link.c_str(), &made) != 0 || !S_ISLNK(made.st_mode) || made.st_uid != kStrangerId) return {};
  // access() judges by the real ids, which RunAsAccount has changed too, so the answer is the
  // second stranger's.
  const int writable = RunAsAccount(kSecondStrangerId, kSecondStrangerId,
                                    [&] { return access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : 1; });
  return writable == 0 ? link : std::string();
}

}  // namespace Vell::Testing
