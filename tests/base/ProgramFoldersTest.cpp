#include "base/platform/ProgramFolders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/platform/ShellFolders.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/support/OtherAccount.h"

namespace Vell {
namespace {

using Platform::GetShellFolderPath;
using Testing::ScopedEnvironmentVariable;
using Testing::ScratchFolder;
namespace Id = Platform::ShellFolderId;
namespace fs = std::filesystem;

TEST(ShellFolders, OverridesAndXdgDefaults) {
  ScratchFolder folder;
  const std::string home = folder / "home";
  ScopedEnvironmentVariable home_var("HOME", home);
  ScopedEnvironmentVariable data_var("XDG_DATA_HOME", std::nullopt);
  ScopedEnvironmentVariable desktop_var("XDG_DESKTOP_DIR", std::nullopt);
  ScopedEnvironmentVariable common("VELL_SHELL_FOLDER_COMMON_PROGRAMS", folder / "menu/");
  struct Case {
    uint32_t id;
    std::string expected;
  };
  const Case cases[] = {
      {Id::LocalAppData, home + "/.local/share"},
      {Id::UserPrograms, home + "/.local/share/applications"},
      {Id::UserDesktop, home + "/Desktop"},
      {Id::CommonDesktop, home + "/Desktop"},
      {Id::CommonPrograms, folder / "menu"},
      {Id::CommonAppData, "/var/lib"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(GetShellFolderPath(c.id, out), Platform::kShellFolderOk) << c.id;
    EXPECT_EQ(out, c.expected) << c.id;
  }
  ScopedEnvironmentVariable xdg("XDG_DATA_HOME", folder / "data");
  std::string out;
  ASSERT_EQ(GetShellFolderPath(Id::UserPrograms, out), 0);
  EXPECT_EQ(out, (folder / "data") + "/applications");
}

TEST(ShellFolders, RefusedOverridesAndUnknownIdsFail) {
  struct Case {
    const char* value;
    uint32_t id;
    int32_t result;
  };
  const Case cases[] = {
      {"", Id::UserDesktop, Platform::kShellFolderFail},
      {"relative/dir", Id::UserDesktop, Platform::kShellFolderFail},
      {"/abs", 0x7F, Platform::kShellFolderInvalidArg},
  };
  for (const Case& c : cases) {
    ScopedEnvironmentVariable var("VELL_SHELL_FOLDER_USER_DESKTOP", std::string(c.value));
    std::string out = "unchanged";
    EXPECT_EQ(GetShellFolderPath(c.id, out), c.result) << c.value;
    EXPECT_EQ(out, "unchanged");
  }
}

TEST(ShellFolders, CreateFlagCreatesTheFolderOrFailsWithTheSystemError) {
  ScratchFolder folder;
  ScopedEnvironmentVariable var("VELL_SHELL_FOLDER_LOCAL_APPDATA", folder / "a/b");
  std::string out;
  EXPECT_EQ(GetShellFolderPath(Id::LocalAppData, out), 0);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(GetShellFolderPath(Id::LocalAppData | Id::CreateFlag, out), 0);
  EXPECT_TRUE(fs::is_directory(out));

  Testing::WriteWholeFile(folder / "file", "x");
  ScopedEnvironmentVariable blocked("VELL_SHELL_FOLDER_LOCAL_APPDATA", folder / "file/sub");
  const int32_t result = GetShellFolderPath(Id::LocalAppData | Id::CreateFlag, out);
  EXPECT_EQ(static_cast<uint32_t>(result) & 0xFFFF0000u, 0x80070000u) << std::hex << result;
}

// A folder the environment names is made as one a user names (TrustedPath.h), whichever
// variable names it: through another account's link in a folder every account may write,
// which leads to a private folder of this account's, nothing is made there, and the call
// fails with E_ACCESSDENIED; the data folders then take no other folder in their place,
// and say what of the link. Through this account's own link in a folder only it may write,
// the folder is made where the link leads.
TEST(ShellFolders, AFolderTheEnvironmentNamesThroughAnotherAccountsLinkIsNotMade) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "another account's link needs root";
  ScratchFolder folder;
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0711), 0);
  const std::string target = folder / "private";
  const std::string own = folder / "own";
  for (const std::string& made : {target, own, folder / "own-target", folder / "home"}) {
    ASSERT_TRUE(fs::create_directory(made));
    ASSERT_EQ(::chmod(made.c_str(), made == own ? 0755 : 0700), 0);
  }
  const std::string strangers = Testing::StrangersLinkInAnOpenFolder(folder / "open", target);
  ASSERT_FALSE(strangers.empty()) << "no link of another account's in a folder others may write";
  const std::string ownLink = own + "/link";
  fs::create_directory_symlink(folder / "own-target", ownLink);
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> cleared;
  for (const char* name : {"VELL_SHELL_FOLDER_COMMON_APPDATA", "VELL_SHELL_FOLDER_LOCAL_APPDATA",
                           "VELL_SHELL_FOLDER_USER_DESKTOP", "VELL_SHELL_FOLDER_COMMON_DESKTOP",
                           "VELL_SHELL_FOLDER_USER_PROGRAMS", "VELL_SHELL_FOLDER_COMMON_PROGRAMS", "XDG_DATA_HOME",
                           "XDG_DESKTOP_DIR"}) {
    cleared.push_back(std::make_unique<ScopedEnvironmentVariable>(name, std::nullopt));
  }
  cleared.push_back(std::make_unique<ScopedEnvironmentVariable>("HOME", folder / "home"));
  const struct {
    const char* variable;
    uint32_t id;
    bool strangersLink;  // else this account's own
  } cases[] = {
      {"VELL_SHELL_FOLDER_COMMON_APPDATA", Id::CommonAppData, true},
      {"VELL_SHELL_FOLDER_LOCAL_APPDATA", Id::LocalAppData, true},
      {"VELL_SHELL_FOLDER_USER_DESKTOP", Id::UserDesktop, true},
      {"VELL_SHELL_FOLDER_COMMON_DESKTOP", Id::CommonDesktop, true},
      {"VELL_SHELL_FOLDER_USER_PROGRAMS", Id::UserPrograms, true},
      {"VELL_SHELL_FOLDER_COMMON_PROGRAMS", Id::CommonPrograms, true},
      {"XDG_DATA_HOME", Id::LocalAppData, true},
      {"XDG_DATA_HOME", Id::UserPrograms, true},
      {"XDG_DESKTOP_DIR", Id::UserDesktop, true},
      {"HOME", Id::LocalAppData, true},
      {"VELL_SHELL_FOLDER_COMMON_APPDATA", Id::CommonAppData, false},
      {"XDG_DATA_HOME", Id::LocalAppData, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + (c.strangersLink ? " through another account's link" : " through its own"));
    const std::string link = c.strangersLink ? strangers : ownLink;
    const std::string reached = c.strangersLink ? target : folder / "own-target";
    ScopedEnvironmentVariable named(c.variable, link + "/named");
    std::string out = "unchanged";
    const int32_t result = GetShellFolderPath(c.id | Id::CreateFlag, out);
    if (!c.strangersLink) {
      EXPECT_EQ(result, Platform::kShellFolderOk);
      EXPECT_TRUE(fs::is_directory(reached + "/named"));
      fs::remove_all(reached + "/named");
      continue;
    }
    EXPECT_EQ(static_cast<uint32_t>(result), 0x80070005u) << std::hex << result;
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(fs::is_empty(target)) << "made through the link";
  }
  // The data folders: none taken, not even the account's own in place of the common one.
  for (const bool common : {true, false}) {
    SCOPED_TRACE(common ? "the persistent data folder" : "the user data folder");
    const std::string variable = common ? "VELL_SHELL_FOLDER_COMMON_APPDATA" : "VELL_SHELL_FOLDER_LOCAL_APPDATA";
    ScopedEnvironmentVariable named(variable.c_str(), strangers + "/named");
    ScopedEnvironmentVariable local(common ? "VELL_SHELL_FOLDER_LOCAL_APPDATA" : "VELL_SHELL_FOLDER_COMMON_APPDATA",
                                    folder / "home/local");
    std::string out = "unchanged";
    std::string refused;
    const bool found = common ? Paths::GetPersistentDataFolderNamed("Maker", out, &refused)
                              : Paths::GetUserDataFolderNamed("Maker", out, &refused);
    EXPECT_FALSE(found);
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(refused.starts_with(variable + " names " + strangers + "/named: " + strangers + " is a link of "))
        << refused;
    EXPECT_TRUE(refused.ends_with("set " + variable + " to that directly: " + target + "/named")) << refused;
    EXPECT_TRUE(fs::is_empty(target)) << "made through the link";
    EXPECT_FALSE(fs::exists(folder / "home/local")) << "another folder taken in its place";
  }
}

// A data folder that a variable names where the system can take no folder at all, on a
// way through more links than it follows or through a file, is refused as such: the
// machine's data folder takes no folder of this account's in its place, and the line
// names the variable and the cause.
TEST(ShellFolders, ADataFolderTheEnvironmentNamesWhereNoFolderCanBeIsRefusedNamingTheVariable) {
  ScratchFolder folder;
  const std::string home = folder / "home";
  ASSERT_TRUE(fs::create_directories(folder / "real"));
  // A chain of 41 links to a folder: one more than the system follows.
  const std::string chain = folder / "l0";
  for (int link = 0; link <= 40; ++link) {
    const std::string to = link == 40 ? std::string("real") : "l" + std::to_string(link + 1);
    fs::create_symlink(to, folder / ("l" + std::to_string(link)));
  }
  Testing::WriteWholeFile(folder / "file", "a file");
  struct stat status;
  // Whether the cases apply, as the system sees them.
  ASSERT_NE(::stat((chain + "/named").c_str(), &status), 0);
  ASSERT_EQ(errno, ELOOP);
  ASSERT_NE(::stat((folder / "file/named").c_str(), &status), 0);
  ASSERT_EQ(errno, ENOTDIR);
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> cleared;
  for (const char* name : {"VELL_SHELL_FOLDER_COMMON_APPDATA", "VELL_SHELL_FOLDER_LOCAL_APPDATA", "XDG_DATA_HOME"}) {
    cleared.push_back(std::make_unique<ScopedEnvironmentVariable>(name, std::nullopt));
  }
  cleared.push_back(std::make_unique<ScopedEnvironmentVariable>("HOME", home));
  const struct {
    const char* variable;
    bool common;  // the machine's data folder, else the user's
    std::string path;
    const char* cause;
  } cases[] = {
      {"VELL_SHELL_FOLDER_COMMON_APPDATA", true, chain + "/named", std::strerror(ELOOP)},
      {"VELL_SHELL_FOLDER_COMMON_APPDATA", true, folder / "file/named", std::strerror(ENOTDIR)},
      {"VELL_SHELL_FOLDER_LOCAL_APPDATA", false, chain + "/named", std::strerror(ELOOP)},
      {"XDG_DATA_HOME", false, folder / "file/named", std::strerror(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.path);
    ScopedEnvironmentVariable named(c.variable, c.path);
    std::string out = "unchanged";
    std::string refused;
    const bool found = c.common ? Paths::GetPersistentDataFolderNamed("Maker", out, &refused)
                                : Paths::GetUserDataFolderNamed("Maker", out, &refused);
    EXPECT_FALSE(found);
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(refused.starts_with(std::string(c.variable) + " names " + c.path + ": ")) << refused;
    EXPECT_TRUE(refused.ends_with(c.cause)) << refused;
    EXPECT_FALSE(fs::exists(home)) << "a folder of the home folder taken in its place";
    EXPECT_TRUE(fs::is_empty(folder / "real")) << "made past the links";
  }
}

// The home folder of every account in the local user database is listed, each once; the
// file system's root, the home of some system accounts, is no account's own.
TEST(ShellFolders, EveryAccountsHomeFolderIsListedOnce) {
  std::set<std::string> expected;
  std::istringstream passwd(Testing::ReadWholeFile("/etc/passwd"));
  for (std::string line; std::getline(passwd, line);) {
    std::vector<std::string> fields;
    std::istringstream record(line);
    for (std::string field; std::getline(record, field, ':');) fields.push_back(field);
    if (fields.size() < 6 || fields[5].empty() || fields[5][0] != '/') continue;
    std::string home = fields[5];
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home != "/") expected.insert(home);
  }
  ASSERT_FALSE(expected.empty());
  const std::vector<std::string> homes = Platform::GetAccountHomeFolders();
  const std::set<std::string> listed(homes.begin(), homes.end());
  EXPECT_EQ(listed.size(), homes.size()) << "each once";
  for (const std::string& home : expected) EXPECT_EQ(listed.count(home), 1u) << home;
  EXPECT_EQ(listed.count("/"), 0u);
}

// A file named by the account list variable stands for the user database: its homes,
// each once, without a trailing separator, and neither the root nor a relative one; a
// file that cannot be read lists no account at all.
TEST(ShellFolders, AnAccountListFileStandsForTheUserDatabase) {
  ScratchFolder folder;
  const std::string list = folder / "accounts";
  Testing::WriteWholeFile(list,
                          "a:x:1000:1000:A:/home/a/:/bin/sh\n"
                          "root:x:0:0:root:/:/bin/sh\n"
                          "odd:x:1001:1001::relative/home:/bin/sh\n"
                          "not a record\n"
                          "b:x:1002:1002:B, with a long name " + std::string(20000, 'x') + ":/srv/b:/bin/sh\n"
                          "again:x:1003:1003::/home/a:/bin/sh\n");
  {
    ScopedEnvironmentVariable named(Platform::kAccountListVariable, list);
    EXPECT_EQ(Platform::GetAccountHomeFolders(), (std::vector<std::string>{"/home/a", "/srv/b"}));
  }
  ScopedEnvironmentVariable missing(Platform::kAccountListVariable, folder / "none");
  EXPECT_TRUE(Platform::GetAccountHomeFolders().empty());
}

TEST(ProgramFolders, ExecutableAndTemporaryFolders) {
  std::string path;
  std::string folder;
  Paths::GetExecutablePath(path);
  Paths::GetExecutableFolder(folder);
  EXPECT_EQ(path, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(folder, fs::path(path).parent_path().string() + "/");

  ScopedEnvironmentVariable tmp("TMPDIR", std::nullopt);
  EXPECT_EQ(Paths::GetTempFolder(), "/tmp/");
  ScopedEnvironmentVariable own("TMPDIR", std::string("/var/tmp/x"));
  EXPECT_EQ(Paths::GetTempFolder(), "/var/tmp/x/");
}

}  // namespace
}  // namespace Vell
