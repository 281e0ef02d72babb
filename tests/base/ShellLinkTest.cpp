/*
 * Checks how a program, its arguments, its working folder and its icon become a desktop entry, and
 * where that entry lands. DesktopEntryExec is tried alone for its quoting. Elsewhere a link from
 * CreateShellLink is filled through setters that answer false to bad text, then saved by path with
 * SaveShellLink or into an open folder with SaveIn, where 0 means success. Saved files are read
 * back for their text and mode, also where a symbolic link stood at the name.
 */
#include "base/platform/ShellLinkByPath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/platform/Folder.h"
#include "tests/base/ScratchFolder.h"

namespace Vell::Platform {
namespace {

using Testing::ScratchFolder;

TEST(ShellLink, ExecQuotesOnlyWhatTheDesktopWouldSplitOrExpand) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string exec;
  };
  // The third row takes each special text in turn: an empty argument needs quotes to exist at all,
  // while '"', '$', '\' and '`' get a backslash inside quotes. '%' is doubled but needs no quotes,
  // so 100% becomes 100%%.
  const Case cases[] = {
      {"/opt/vell/Client", {"--launch-product=a", "--launch-patchline=live"},
       "/opt/vell/Client --launch-product=a --launch-patchline=live"},
      {"/opt/Vell Games/Client", {}, "\"/opt/Vell Games/Client\""},
      {"/c", {"", "a\"b", "$HOME", "x\\y", "100%", "`id`"},
       "/c \"\" \"a\\\"b\" \"\\$HOME\" \"x\\\\y\" 100%% \"\\`id\\`\""},
  };
  for (const Case& c : cases) EXPECT_EQ(DesktopEntryExec(c.program, c.arguments), c.exec);
}

TEST(ShellLink, DesktopEntryCarriesTheFourFieldsAndTheLinkName) {
  ScratchFolder folder;
  auto link = CreateShellLink();
  ASSERT_NE(link, nullptr);
  // A new link lacks its program path. The next test saves after SetPath alone, so the other
  // fields are optional.
  EXPECT_FALSE(link->CanSave());
  ASSERT_TRUE(link->SetPath("/opt/Vell Games/Client"));
  ASSERT_TRUE(link->SetWorkingDirectory("/opt/Vell Games"));
  ASSERT_TRUE(link->SetIconLocation("/opt/Vell Games/icon.png", 0));
  ASSERT_TRUE(link->SetArguments({"--launch-product=p", "--launch-patchline=x y"}));
  ASSERT_TRUE(link->CanSave());
  // The entry's Name comes from this file name without ".desktop", so blanks and brackets in it
  // must survive.
  const std::string path = folder / "App (Beta).desktop";
  ASSERT_EQ(SaveShellLink(*link, path), 0u);
  EXPECT_EQ(Testing::ReadWholeFile(path),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=App (Beta)\n"
            "Exec=\"/opt/Vell Games/Client\" --launch-product=p \"--launch-patchline=x y\"\n"
            "Path=/opt/Vell Games\nIcon=/opt/Vell Games/icon.png\nTerminal=false\n");
  EXPECT_NE(std::filesystem::status(path).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  EXPECT_NE(SaveShellLink(*link, folder / "missing/App.desktop"), 0u);
}

// A link at the shortcut's name, to a file everyone may write, lends the new entry neither
// its mode nor its contents: the entry replaces the link, with the mode of a new entry.
TEST(ShellLink, ALinkAtTheNameLendsTheEntryNothing) {
  ScratchFolder folder;
  const std::string target = folder / "everyones";
  Testing::WriteWholeFile(target, "kept");
  // All bits without the three execute bits is 0777 & ~0111 = 0666, a mode that the new entry must
  // not take over.
  std::filesystem::permissions(target, std::filesystem::perms::all & ~std::filesystem::perms::owner_exec &
                                           ~std::filesystem::perms::group_exec & ~std::filesystem::perms::others_exec);
  const std::string path = folder / "App.desktop";
  std::filesystem::create_symlink(target, path);
  auto link = CreateShellLink();
  ASSERT_TRUE(link->SetPath("/opt/Vell Games/Client"));
  ASSERT_EQ(SaveShellLink(*link, path), 0u);
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  // status follows links, but the line above has shown that path is no link, so this is the
  // entry's own mode.
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0755));
  EXPECT_EQ(Testing::ReadWholeFile(target), "kept");
}

TEST(ShellLink, RefusesTextsThatWouldBreakTheEntry) {
  auto link = CreateShellLink();
  // Written as it stands, the line break would end the value and begin a second Exec line.
  EXPECT_FALSE(link->SetPath("/a\nExec=/bin/evil"));
  EXPECT_FALSE(link->SetWorkingDirectory("/a\r"));
  // The length of 4 is given so that the text does not stop at the NUL.
  EXPECT_FALSE(link->SetIconLocation(std::string("/a\0b", 4), 0));
  // One bad argument refuses the whole list.
  EXPECT_FALSE(link->SetArguments({"ok", "bad\n"}));
}

// A link file saved into an open folder goes where the folder went, and what stands at its
// name there (a link to another file, say) is replaced, never followed, and lends it no mode.
TEST(ShellLink, SavedInAnOpenFolderItReplacesALinkAtItsNameAndTakesNoModeFromIt) {
  namespace fs = std::filesystem;
  ScratchFolder folder;
  const std::string theirs = folder / "theirs";
  Testing::WriteWholeFile(theirs, "theirs");
  fs::permissions(theirs, fs::perms(0666));
  const std::string menu = folder / "menu";
  const std::string moved = folder / "menu.moved";
  fs::create_directories(menu);
  // The handle is taken while the folder still has its first name; the rename and the link that
  // follow must not redirect the save.
  const OpenedFolder held = OpenTrustedFolder(menu);
  ASSERT_EQ(held.error, 0u);
  fs::rename(menu, moved);
  fs::create_directories(folder / "elsewhere");
  fs::create_directory_symlink(folder / "elsewhere", menu);
  // Planted in the moved folder, at the very name that SaveIn is about to write.
  fs::create_symlink(theirs, moved + "/App.desktop");

  auto link = CreateShellLink();
  ASSERT_TRUE(link->SetPath("/games/Client"));
  ASSERT_EQ(link->SaveIn(held.folder.Get(), "App.desktop"), 0u);
  const std::string saved = moved + "/App.desktop";
  // symlink_status looks at the entry itself. With status, a link still standing there would pass
  // as the regular file it points to.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(saved)));
  EXPECT_NE(Testing::ReadWholeFile(saved).find("Name=App\n"), std::string::npos);
  // The link's target has this bit set (0666), so finding it here would mean that the mode was
  // copied.
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_EQ(Testing::ReadWholeFile(theirs), "theirs");
  EXPECT_EQ(fs::status(theirs).permissions(), fs::perms(0666));
  EXPECT_TRUE(fs::is_empty(folder / "elsewhere"));
  EXPECT_EQ(link->SaveIn(held.folder.Get(), "../App.desktop"), 123u);
}

}  // namespace
}  // namespace Vell::Platform
