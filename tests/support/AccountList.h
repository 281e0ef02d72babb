// The accounts a test names, in place of the machine's. For as long as the object lives,
// the program reads its account list (Platform::GetAccountHomeFolders) from a file in the
// user database's format that lists them, written where the test says (below its own
// folder), and this account's home ($HOME, which holds its desktop, menu and data unless
// a test sets those apart) is the one the test names. The machine's real accounts and the
// real home then count no more, so a test holds wherever its temporary folder lies, inside
// some account's home folder included.
//
// One thread, as every environment change of a test.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/platform/ShellFolders.h"
#include "tests/base/TestEnvironment.h"

namespace Vell::Testing {

class ScopedAccountList {
 public:
  // This account's home `home`, and accounts "account0", "account1" ... with the home
  // folders `homes`, listed in `file`.
  ScopedAccountList(const std::string& file, const std::string& home, const std::vector<std::string>& homes)
      : list_(Platform::kAccountListVariable, Written(file, homes)),
        home_("HOME", home),
        data_("XDG_DATA_HOME", std::nullopt),
        desktop_("XDG_DESKTOP_DIR", std::nullopt) {}

 private:
  static std::string Written(const std::string& file, const std::vector<std::string>& homes) {
    std::ofstream out(file, std::ios::trunc);
    for (size_t i = 0; i < homes.size(); ++i) {
      out << "account" << i << ":x:" << 20000 + i << ":" << 20000 + i << "::" << homes[i] << ":/bin/sh\n";
    }
    return file;
  }

  ScopedEnvironmentVariable list_;
  ScopedEnvironmentVariable home_;
  ScopedEnvironmentVariable data_;
  ScopedEnvironmentVariable desktop_;
};

}  // namespace Vell::Testing
