// Another account of the machine, for tests of what a stranger can do: a file it owns, a
// mode it set, a folder the running account may not enter. The test runs `body` in a
// forked child that has dropped to an unprivileged user and group id that no account of
// the machine needs to have (file ownership works by number alone).
//
// Only a process running as root can take another account's ids; elsewhere
// CanActAsOtherAccounts() is false and the tests that need it skip. The suite runs as
// root on some machines, and tests whose subject must itself meet a permission refusal
// run that subject in such a child too (root is refused nothing).
//
// The child runs nothing but `body`, then ends with _exit: no test assertion may be
// made in it (gtest's state is the parent's); `body` answers with its exit code, and
// anything else through files of the test's own folder. Fork only from a test's main
// thread while no other thread of the test holds a lock `body` needs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Vell::Testing {

// The ids the other accounts take: the first is "a stranger", the second "another
// stranger" where a test needs two.
inline constexpr uid_t kStrangerId = 48611;
inline constexpr uid_t kSecondStrangerId = 48612;

// True when this process may take other accounts' ids (it runs as root).
bool CanActAsOtherAccounts();

// Runs `body` in a child as user `user` and group `group` (no supplementary groups, umask
// kept) and waits up to `timeoutMs` for it; the exit code `body` returned, or -1 when the
// child could not start, was killed by a signal, or had to be killed at the time limit.
int RunAsAccount(uid_t user, gid_t group, const std::function<int()>& body, uint64_t timeoutMs = 30000);
inline int RunAsStranger(const std::function<int()>& body) {
  return RunAsAccount(kStrangerId, kStrangerId, body);
}
// The same as the account `user` of the account database with the groups the database
// gives it (its primary group and those that list it), as a login gives them; -1 as well
// where the database has no such account.
int RunAsMember(uid_t user, const std::function<int()>& body, uint64_t timeoutMs = 30000);

// The command line that runs the program `command` names as the stranger (user and group
// kStrangerId, no supplementary groups), for a test of what the program itself does when
// it is refused; run it only where CanActAsOtherAccounts() holds.
std::vector<std::string> AsStranger(const std::vector<std::string>& command);
// The same as the user `user` with the group `group` (a member of a shared group, say).
std::vector<std::string> AsAccount(uid_t user, gid_t group, const std::vector<std::string>& command);
// The same as the account `user` of the account database, with its primary group `group`
// and the other groups the database gives it, as a login gives them.
std::vector<std::string> AsMember(uid_t user, gid_t group, const std::vector<std::string>& command);

// The machine's group "users", whose members (kStrangerId and kSecondStrangerId acting
// with it as their group) share an install in the tests; none where there is no such group.
std::optional<gid_t> SharedGroup();

// Makes `folder` (its parent must exist) as a shared install's folder is set up: root's,
// of `group`, mode 2775, with a default access list that gives the group write to what is
// made inside whatever the umask, where the file system keeps access lists (asked of it
// by setting one). False when it could not be made; `withAccessList` tells whether the
// list was set (without one, the runs need a umask of 002 for the same).
bool MakeSharedFolder(const std::string& folder, gid_t group, bool& withAccessList);

// The process's umask, set for the life of the object (without a default access list,
// the group's write reaches what is made only through it).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// Lets every account reach `folder` and write in it (mode 01777, as the system's
// temporary folder has), and lets every account pass through the folders above it up to
// the system's temporary folder, so a child of another account can work below it. The
// test's own folders are private otherwise.
bool OpenToEveryAccount(const std::string& folder);

// A link that another account could have put where the program looks: in a new folder
// `folder` that every account may write (0777, no sticky bit; its parent must let every
// account pass), the stranger's own link "link" to `target`. Its path, or empty where the
// system does not answer that the link is the stranger's and that another stranger may
// write the folder (asked of the system as that account).
std::string StrangersLinkInAnOpenFolder(const std::string& folder, const std::string& target);

}  // namespace Vell::Testing
