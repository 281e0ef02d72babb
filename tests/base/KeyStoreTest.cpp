/*
 * Tests a store of keys and values kept in one text file, with backslash-separated key paths and
 * lookups that ignore case. Calls return 0 for success and otherwise an error number, such as 2
 * for a missing key or value, 87 for a malformed path and 1392 for a damaged file. Some tests open
 * a second store on the same file to show that the state lives there, and others write the file by
 * hand to feed it bad or very large contents. The last one reaches the store through environment
 * variables and links owned by another account.
 */
#include "base/platform/KeyStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/support/OtherAccount.h"

namespace Vell::Platform {
namespace {

using Testing::ScratchFolder;

TEST(KeyStore, CreatesParentsAndFindsKeysIgnoringCase) {
  ScratchFolder folder;
  KeyStore store(folder / "sub/store");
  // Not even the folder of the file exists yet, and that reads as a missing key. CreateKey below
  // then has to make the folder as well as the parent key Software.
  EXPECT_EQ(store.OpenKey("Software\\Maker"), 2u);
  ASSERT_EQ(store.CreateKey("Software\\Maker\\App"), 0u);
  EXPECT_EQ(store.OpenKey("Software"), 0u);
  EXPECT_EQ(store.OpenKey("SOFTWARE\\maker\\app"), 0u);
  // Creating a key that exists succeeds and changes nothing; the listing below still shows "App".
  EXPECT_EQ(store.CreateKey("software\\MAKER\\app"), 0u);

  std::vector<std::string> names;
  ASSERT_EQ(store.ListSubKeys("software\\maker", names), 0u);
  EXPECT_EQ(names, std::vector<std::string>{"App"}) << "a key keeps its first spelling";
}

TEST(KeyStore, ValuesReadBackUnchangedAcrossInstances) {
  ScratchFolder folder;
  const std::string file = folder / "store";
  // The file holds lines of the form "value name=data", so an "=" in a name or a line break in the
  // data would be misread unless it is escaped. The empty name is a value of its own.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"InstallLocation", "/opt/Vell Games/Client (Beta)"},
      {"Empty", ""},
      {"", "default value"},
      {"odd=name%", "line one\nline two\r\tand = 100% \x7f\x01"},
      {"Unicode", "J\xC3\xBCrgen \xF0\x9F\x8E\xAE"},
  };
  {
    KeyStore store(file);
    ASSERT_EQ(store.CreateKey("K"), 0u);
    for (const auto& [name, data] : values) ASSERT_EQ(store.SetValue("K", name, data), 0u) << name;
  }
  KeyStore again(file);
  for (const auto& [name, data] : values) {
    // The marker shows that reading an empty value really stores an empty string.
    std::string read = "sentinel";
    ASSERT_EQ(again.QueryValue("k", name, read), 0u) << name;
    EXPECT_EQ(read, data) << name;
  }
  std::string read;
  EXPECT_EQ(again.QueryValue("K", "INSTALLLOCATION", read), 0u);
  EXPECT_EQ(again.QueryValue("K", "Missing", read), 2u);
  EXPECT_EQ(again.QueryValue("Nope", "Empty", read), 2u);
  EXPECT_EQ(again.SetValue("Nope", "x", "y"), 2u) << "setting a value creates no key";
  EXPECT_EQ(again.OpenKey("Nope"), 2u);
}

TEST(KeyStore, NamesThatDifferOnlyAfterANulStayApart) {
  ScratchFolder folder;
  KeyStore store(folder / "store");
  ASSERT_EQ(store.CreateKey("K"), 0u);
  // The explicit length keeps the NUL and the letter behind it; cut at the NUL, both names would
  // be "a" and the second value would replace the first.
  const std::string first("a\0b", 3);
  const std::string second("a\0c", 3);
  ASSERT_EQ(store.SetValue("K", first, "one"), 0u);
  ASSERT_EQ(store.SetValue("K", second, "two"), 0u);
  KeyStore again(folder / "store");
  std::string read;
  ASSERT_EQ(again.QueryValue("K", first, read), 0u);
  EXPECT_EQ(read, "one");
  ASSERT_EQ(again.QueryValue("K", second, read), 0u);
  EXPECT_EQ(read, "two");
  EXPECT_EQ(again.QueryValue("K", "a", read), 2u);
}

TEST(KeyStore, DeletesOnlyKeysWithoutSubKeys) {
  ScratchFolder folder;
  KeyStore store(folder / "store");
  ASSERT_EQ(store.CreateKey("A\\B"), 0u);
  ASSERT_EQ(store.CreateKey("A B"), 0u);  // sorts between "A" and "A\B"
  // A space sorts before a backslash, so the key right after "A" is "A B", which is no sub-key. A
  // check that looked just at that neighbour would miss "A\B" and delete its parent.
  EXPECT_EQ(store.DeleteKey("A"), 5u);
  EXPECT_EQ(store.DeleteKey("a\\b"), 0u);
  EXPECT_EQ(store.DeleteKey("A\\B"), 2u);
  EXPECT_EQ(store.DeleteKey("A"), 0u);
  EXPECT_EQ(store.OpenKey("A B"), 0u);
}

TEST(KeyStore, ListsDirectSubKeysInCaseInsensitiveOrder) {
  ScratchFolder folder;
  KeyStore store(folder / "store");
  // "a" is made only as the parent of "a\deep" and still has to be listed, without "deep". "Ux"
  // begins with "U" but is no child of it.
  for (const char* key : {"U\\b", "U\\C", "U\\a\\deep", "U\\_x", "Other\\z", "Ux"}) {
    ASSERT_EQ(store.CreateKey(key), 0u) << key;
  }
  std::vector<std::string> names;
  ASSERT_EQ(store.ListSubKeys("U", names), 0u);
  // "_" sorts after "C" but before "a", so its first place shows that names are compared in lower
  // case.
  EXPECT_EQ(names, (std::vector<std::string>{"_x", "a", "b", "C"}));
  EXPECT_EQ(store.ListSubKeys("Missing", names), 2u);
  ASSERT_EQ(store.ListSubKeys("", names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"Other", "U", "Ux"}));
}

TEST(KeyStore, RejectsMalformedKeyPaths) {
  ScratchFolder folder;
  KeyStore store(folder / "store");
  // 255 characters is the longest name accepted for one level; the last bad path below has 256.
  const std::string longest(255, 'n');
  EXPECT_EQ(store.CreateKey("K\\" + longest), 0u);
  for (const std::string& bad : {std::string("\\A"), std::string("A\\"), std::string("A\\\\B"),
                                 std::string("A\0B", 3), "K\\" + longest + "n"}) {
    EXPECT_EQ(store.CreateKey(bad), 87u) << bad;
    // Opening reports the malformed path too, and not a missing key.
    EXPECT_EQ(store.OpenKey(bad), 87u) << bad;
  }
}

TEST(KeyStore, DamagedFileIsReportedAndNotOverwritten) {
  ScratchFolder folder;
  const std::string file = folder / "store";
  // In order: a value before any key, an unknown line, an escape cut short, a value without "=",
  // and an escape that is not hexadecimal.
  for (const std::string& damaged : {std::string("value x=y\n"), std::string("key A\nbogus\n"),
                                     std::string("key A%4\n"), std::string("key A\nvalue x\n"),
                                     std::string("key A%ZZ\n")}) {
    Testing::WriteWholeFile(file, damaged);
    KeyStore store(file);
    // In the second and fourth cases "A" stands intact before the damage, yet it is not served:
    // one bad line condemns the whole file.
    EXPECT_EQ(store.OpenKey("A"), 1392u) << damaged;
    EXPECT_EQ(store.CreateKey("B"), 1392u) << damaged;
    EXPECT_EQ(Testing::ReadWholeFile(file), damaged);
  }
}

TEST(KeyStore, KeyWithoutItsParentsCannotAskForTheSquareOfItsLength) {
  ScratchFolder folder;
  const std::string file = folder / "store";
  Testing::WriteWholeFile(file, "key A\\B\\C\n");
  EXPECT_EQ(KeyStore(file).OpenKey("a\\b"), 0u) << "left-out parents are still made";

  // 16 KB of one key 8000 levels deep: its parents would hold about 64 MB of paths.
  std::string deep = "key n";
  // The escape gives a backslash and the letter n, not a line break. "key n" is the first level,
  // so the loop adds 7999 more.
  for (int level = 1; level < 8000; ++level) deep += "\\n";
  Testing::WriteWholeFile(file, deep + "\n");
  KeyStore store(file);
  EXPECT_EQ(store.OpenKey("n"), 1392u);
  EXPECT_EQ(store.CreateKey("other"), 1392u);
}

TEST(KeyStore, ChangeThatWouldOutgrowTheStoreIsRefusedAndTheStoreStaysReadable) {
  ScratchFolder folder;
  const std::string file = folder / "store";
  // A store just short of the largest that is ever read back.
  const std::string big((16u << 20) - 100, 'v');
  // The key line and the framing of the value add 17 bytes, which leaves the file 83 bytes short
  // of 16 MiB. The 200 bytes added next cannot fit, while "value small=fits" at the end can.
  Testing::WriteWholeFile(file, "key K\nvalue big=" + big + "\n");
  KeyStore store(file);
  EXPECT_EQ(store.SetValue("K", "more", std::string(200, 'm')), 223u);
  std::string read;
  // Asked of the same store object, so the refused change must not linger in memory either.
  ASSERT_EQ(store.QueryValue("K", "big", read), 0u);
  EXPECT_EQ(read, big);
  EXPECT_EQ(store.QueryValue("K", "more", read), 2u);
  EXPECT_EQ(store.SetValue("K", "small", "fits"), 0u);
}

TEST(KeyStore, ConcurrentWritersLoseNothing) {
  ScratchFolder folder;
  const std::string file = folder / "store";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&file, t] {
      // Every thread has its own store object, so the writers can only be kept apart through the
      // file. Two that read the same state and wrote it back in turn would lose a key, and fewer
      // than 4 * 10 would be listed.
      KeyStore store(file);
      for (int i = 0; i < 10; ++i) {
        const std::string key = "W\\" + std::to_string(t) + "." + std::to_string(i);
        EXPECT_EQ(store.CreateKey(key), 0u);
        EXPECT_EQ(store.SetValue(key, "n", key), 0u);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::vector<std::string> names;
  KeyStore store(file);
  ASSERT_EQ(store.ListSubKeys("W", names), 0u);
  EXPECT_EQ(names.size(), 40u);
}

TEST(KeyStore, UnwritableLocationFailsAndReadsStillWork) {
  ScratchFolder folder;
  Testing::WriteWholeFile(folder / "blocker", "a file where a folder should be");
  // A regular file stands where the folder should be, so the folder cannot be made, whatever the
  // rights of the account. Reading then gives 3, distinct from the 2 of a missing key.
  KeyStore store(folder / "blocker/store");
  EXPECT_NE(store.CreateKey("A"), 0u);
  EXPECT_EQ(store.OpenKey("A"), 3u);
}

// A key store's path is one a user names: through another account's link in a folder
// every account may write, which leads to a private folder of this account's, whichever
// variable names it (or the home folder the default lies in), no change makes or writes
// anything there, its refusal (5) says what of the link, and reads find nothing there.
// The store's own name may be such a link too: the file it leads to keeps its bytes.
// Through this account's own link in a folder only it may write, the store is written
// where the link leads.
TEST(KeyStore, AStoreNamedThroughAnotherAccountsLinkGetsNothing) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "another account's link needs root";
  ScratchFolder folder;
  // Other accounts may pass through the scratch folder to reach the open one, but not list it.
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0711), 0);
  const std::string target = folder / "private";
  const std::string own = folder / "own";
  for (const std::string& made : {target, own, folder / "own-target"}) {
    ASSERT_TRUE(std::filesystem::create_directory(made));
    ASSERT_EQ(::chmod(made.c_str(), made == own ? 0755 : 0700), 0);
  }
  const std::string strangers = Testing::StrangersLinkInAnOpenFolder(folder / "open", target);
  ASSERT_FALSE(strangers.empty()) << "no link of another account's in a folder others may write";
  std::filesystem::create_directory_symlink(folder / "own-target", own + "/link");
  // A store's own name a link of the stranger's, to this account's file.
  Testing::WriteWholeFile(folder / "own-target/file", "this account's own");
  const std::string atTheName = folder / "open/store";
  // The stranger has to make this link itself so that it owns it. This comes after the helper
  // above, as nothing else here makes the folder "open".
  ASSERT_EQ(Testing::RunAsStranger([&] {
              return ::symlink((folder / "own-target/file").c_str(), atTheName.c_str()) == 0 ? 0 : 1;
            }),
            0);
  // Cleared so that the surroundings of the test run cannot decide where the store lies; each case
  // then sets a single variable.
  Testing::ScopedEnvironmentVariable machine("VELL_REGISTRY_MACHINE_FILE", std::nullopt);
  Testing::ScopedEnvironmentVariable user("VELL_REGISTRY_USER_FILE", std::nullopt);
  Testing::ScopedEnvironmentVariable config("XDG_CONFIG_HOME", std::nullopt);
  const struct {
    const char* variable;
    std::string value;
    RegistryRoot root;
    std::string written;  // where the store lands; empty: nowhere
  } cases[] = {
      {"VELL_REGISTRY_MACHINE_FILE", strangers + "/store", RegistryRoot::LocalMachine, ""},
      {"VELL_REGISTRY_MACHINE_FILE", strangers + "/deeper/store", RegistryRoot::LocalMachine, ""},
      {"VELL_REGISTRY_USER_FILE", strangers + "/store", RegistryRoot::CurrentUser, ""},
      {"XDG_CONFIG_HOME", strangers + "/config", RegistryRoot::CurrentUser, ""},
      {"HOME", strangers + "/home", RegistryRoot::CurrentUser, ""},
      {"VELL_REGISTRY_MACHINE_FILE", atTheName, RegistryRoot::LocalMachine, ""},
      {"VELL_REGISTRY_MACHINE_FILE", own + "/link/store", RegistryRoot::LocalMachine, folder / "own-target/store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    Testing::ScopedEnvironmentVariable named(c.variable, c.value);
    KeyStore store = OpenRegistryRoot(c.root);
    const uint32_t created = store.CreateKey("Software\\Maker");
    // Called even when the key was refused: the answer must be 5 again, and not the 2 that setting
    // a value in a missing key gives.
    const uint32_t set = store.SetValue("Software\\Maker", "Roots", "/opt/games");
    if (!c.written.empty()) {
      EXPECT_EQ(created, 0u);
      EXPECT_EQ(set, 0u);
      // Read at the real folder and not through the link, which shows where the store landed.
      EXPECT_NE(Testing::ReadWholeFile(c.written).find("/opt/games"), std::string::npos);
      continue;
    }
    EXPECT_EQ(created, 5u);
    EXPECT_EQ(set, 5u);
    const std::optional<std::string> link = store.LinkNotFollowed();
    ASSERT_TRUE(link);
    // The message has to begin with the link itself, even for "deeper/store", where the path goes
    // on beyond it.
    EXPECT_TRUE(link->starts_with((c.value == atTheName ? atTheName : strangers) + " is a link of ")) << *link;
    // A store that a variable names is named instead by setting that variable.
    if (std::string_view(c.variable).starts_with("VELL_REGISTRY_")) {
      EXPECT_NE(link->find(std::string("set ") + c.variable + " to that directly: "), std::string::npos) << *link;
    }
    // Checked after every refused case, so the first stray file is blamed on the variable that
    // caused it.
    EXPECT_TRUE(std::filesystem::is_empty(target)) << "written through the link";
    EXPECT_EQ(Testing::ReadWholeFile(folder / "own-target/file"), "this account's own");
  }
}

}  // namespace
}  // namespace Vell::Platform
