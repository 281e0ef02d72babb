/*
 * Writes merged copies of passwd and group into the test's folder, binds them over the system's
 * files and then looks each added account up to prove that the change is visible. The constructor
 * takes these steps in order and stops at the first that fails, leaving the cause in refusal_.
 */
#include "tests/support/TestAccounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "base/platform/AccountDatabase.h"

namespace Vell::Testing {

namespace {

std::string Text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string read = text.str();
  // Entries are appended to this text; an unterminated last line would run into the first of them.
  if (!read.empty() && read.back() != '\n') read += '\n';
  return read;
}

// The ids a file of the database gives its entries (the third field of each line).
std::set<unsigned long> IdsIn(const std::string& text) {
  std::set<unsigned long> ids;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    // Lines with fewer than two colons give no id; "staff:x:50:ann" gives 50.
    if (second != std::string::npos) ids.insert(std::strtoul(line.c_str() + second + 1, nullptr, 10));
  }
  return ids;
}

bool Written(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  return ::chmod(path.c_str(), 0644) == 0;
}

}  // namespace

TestAccounts::TestAccounts(const std::string& folder, const std::vector<Account>& accounts,
                           const std::vector<Group>& groups) {
  if (!mounts_.Refusal().empty()) {
    refusal_ = mounts_.Refusal();
    return;
  }
  std::string passwd = Text("/etc/passwd");
  std::string group = Text("/etc/group");
  std::set<unsigned long> groupIds = IdsIn(group);
  for (const Group& added : groups) {
    group += added.name + ":x:" + std::to_string(added.id) + ":";
    for (size_t i = 0; i < added.members.size(); ++i) group += (i == 0 ? "" : ",") + added.members[i];
    group += "\n";
    // Recorded before the accounts are handled, so that an account whose primary group was just
    // added gets no second entry.
    groupIds.insert(added.id);
  }
  for (const Account& added : accounts) {
    passwd += added.name + ":x:" + std::to_string(added.id) + ":" + std::to_string(added.group) + "::/nonexistent:" +
              "/usr/sbin/nologin\n";
    // Two accounts that share the new group 5000 get one entry, named after the first.
    if (groupIds.insert(added.group).second) group += added.name + ":x:" + std::to_string(added.group) + ":\n";
  }
  const std::string passwdFile = folder + "/passwd";
  const std::string groupFile = folder + "/group";
  if (!Written(passwdFile, passwd) || !Written(groupFile, group)) {
    refusal_ = "cannot write the account database into " + folder;
    return;
  }
  if (!mounts_.Bind(passwdFile, "/etc/passwd") || !mounts_.Bind(groupFile, "/etc/group")) {
    refusal_ = mounts_.Refusal();
    return;
  }
  Platform::ForgetAccountLookups();
  for (const Account& added : accounts) {
    const struct passwd* found = ::getpwuid(added.id);
    // The added lines come last, so in the files an id the machine already uses finds the
    // machine's entry, and a different name there ends in a refusal.
    if (found == nullptr || added.name != found->pw_name) {
      refusal_ = "the account database does not show " + added.name + " (a name service besides the files?)";
      return;
    }
  }
}

TestAccounts::~TestAccounts() { Platform::ForgetAccountLookups(); }

}  // namespace Vell::Testing
