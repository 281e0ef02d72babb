// Accounts and groups a test makes for itself, in the account database the program reads
// (passwd and group): the machine's entries with the test's added, written below the
// test's folder and mounted over /etc/passwd and /etc/group in a mount namespace of the
// test process's own (tests/base/PrivateMounts.h). The test and the processes it starts
// from then on see them (they share its mounts); no other process does, and nothing
// outside the test's folder is written. Making them needs root's rights and a system that
// lets a process have mounts of its own: where that is refused, or the database does not
// show the accounts (a name service that does not read the files), Refusal() says why and
// the test skips.
//
// The test's main thread, before it starts threads or processes that look accounts up.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/base/PrivateMounts.h"

namespace Vell::Testing {

class TestAccounts {
 public:
  struct Account {
    std::string name;
    uid_t id;
    gid_t group;  // its primary group: a private group of its name is made where none has that id
  };
  struct Group {
    std::string name;
    gid_t id;
    std::vector<std::string> members;  // the accounts its member list names
  };

  // The database, with `accounts` and `groups`, written into the folder `folder`.
  TestAccounts(const std::string& folder, const std::vector<Account>& accounts, const std::vector<Group>& groups);
  ~TestAccounts();
  TestAccounts(const TestAccounts&) = delete;
  TestAccounts& operator=(const TestAccounts&) = delete;

  // Empty when the accounts are in place.
  const std::string& Refusal() const { return refusal_; }

 private:
  PrivateMounts mounts_;
  std::string refusal_;
};

}  // namespace Vell::Testing
