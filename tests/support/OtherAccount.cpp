#include "tests/support/OtherAccount.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace Vell::Testing {

bool CanActAsOtherAccounts() { return geteuid() == 0; }

int RunAsAccount(uid_t user, gid_t group, const std::function<int()>& body, uint64_t timeoutMs) {
  if (!CanActAsOtherAccounts()) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Groups first: once the user id is dropped, the group ids can no longer change.
    if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
        setresuid(user, user, user) != 0) {
      _exit(125);
    }
    _exit(body() & 0xff);
  }
  const uint64_t stepMs = 5;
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

std::vector<std::string> AsAccount(uid_t user, gid_t group, const std::vector<std::string>& command) {
  std::vector<std::string> asAccount = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                                        "--regid=" + std::to_string(group), "--clear-groups", "--"};
  asAccount.insert(asAccount.end(), command.begin(), command.end());
  return asAccount;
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
    if ((info.st_mode & 0011) != 0011 && chmod(above.c_str(), (info.st_mode & 07777) | 0011) != 0) return false;
  }
  return true;
}

}  // namespace Vell::Testing
