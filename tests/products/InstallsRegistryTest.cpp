/*
 * Exercises the JSON registry of client installs from locating the file to rewriting it after a
 * move. The first tests take the path lookup, the lookup of a direct launch client and the plain
 * load on their own. The move tests then run the updates against a scratch registry file together
 * with uninstall strings, which an environment variable redirects into a scratch key file. Both
 * stores are checked after success and after failure, because a move has to change them together
 * or leave both alone.
 */
#include "products/InstallsRegistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "products/UninstallRegistry.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::ReadWholeFile;
using Testing::ScopedEnvironmentVariable;
using Testing::ScratchFolder;
using Testing::WriteWholeFile;

TEST(InstallsRegistryPathTest, OverrideThenPersistentDataFolderThenFailure) {
  ScratchFolder folder;
  // The optional argument wins over the shell folders, and its folder is used as it is: no maker's
  // folder is put in between, unlike in the next case.
  auto overridden = GetInstallsRegistryPath(folder / "tracker");
  ASSERT_TRUE(overridden.Succeeded());
  EXPECT_EQ(*overridden, (folder / "tracker") + "/VellClientInstalls.json");

  ScopedEnvironmentVariable common("VELL_SHELL_FOLDER_COMMON_APPDATA", folder / "common");
  auto persistent = GetInstallsRegistryPath(std::nullopt);
  ASSERT_TRUE(persistent.Succeeded());
  EXPECT_EQ(*persistent, (folder / "common") + "/Vell Games/VellClientInstalls.json");

  // These two are declared after common and so hide it until the test ends. The local folder has
  // to be overridden as well, since the persistent data folder falls back to it; with the common
  // one alone the lookup could still succeed.
  ScopedEnvironmentVariable noCommon("VELL_SHELL_FOLDER_COMMON_APPDATA", std::string(""));
  ScopedEnvironmentVariable noLocal("VELL_SHELL_FOLDER_LOCAL_APPDATA", std::string(""));
  auto none = GetInstallsRegistryPath(std::nullopt);
  ASSERT_TRUE(none.Failed());
  EXPECT_STREQ(none.GetFailure().GetMessage(), "Error getting global application support directory");
}

TEST(DirectLaunchInstallsTest, FindsTheRecordedClientFolderOfThePatchline) {
  ScratchFolder folder;
  const std::string tracker = folder / "tracker";
  const std::string file = tracker + "/VellClientInstalls.json";
  const std::string client = folder / "Vell Games/Vell Client";
  fs::create_directories(client);
  fs::create_directories(tracker);
  BindingProperty settings;
  settings["build"]["patchline"] = "live";

  // One registry content and the result expected for it. An empty result and a failure are
  // different outcomes, so the failure needs a marker of its own that no real folder could equal.
  struct Case {
    std::optional<std::string> content;  // no value: no file
    std::string folder;                  // the expected result; "!" for a failure
  };
  // The recorded path names the executable and the result is its folder with the slash kept:
  // "<client>/VellClientServices" gives "<client>/". No file, another patchline, an empty entry
  // and a folder that is gone all succeed with an empty result; only the JSON that breaks off is a
  // failure.
  const Case cases[] = {
      {std::nullopt, ""},
      {"{\"patchlines\":{\"live\":\"" + client + "/VellClientServices\"}}", client + "/"},
      {R"({"patchlines":{"beta":"/x/VellClientServices"}})", ""},
      {R"({"patchlines":{"live":""}})", ""},
      {"{\"patchlines\":{\"live\":\"" + (folder / "Deleted/VellClientServices") + "\"}}", ""},
      {"{\"patchlines\":", "!"},
  };
  for (const Case& c : cases) {
    const std::string what = c.content.value_or("no file");
    // Removing a file that is not there is no error, so this works on the first pass too. Without
    // it the case that has no content would read a file left by an earlier one.
    fs::remove(file);
    if (c.content.has_value()) WriteWholeFile(file, *c.content);
    // Declared anew for each case, so a value seen below was set by this very call. It is checked
    // before the result because the patchline is reported even when the file cannot be read.
    std::string patchline;
    auto found = ReadDirectLaunchInstalls(settings, tracker, patchline);
    EXPECT_EQ(patchline, "live");
    if (c.folder == "!") {
      ASSERT_TRUE(found.Failed()) << what;
      EXPECT_EQ(std::string(found.GetFailure().GetMessage()),
                "Unable to deserialize Direct Launch installs file at \"" + file + "\".");
    } else {
      ASSERT_TRUE(found.Succeeded()) << what << ": " << found.GetFailure().GetMessage();
      EXPECT_EQ(*found, c.folder) << what;
    }
  }

  // A link planted as the file is not read through.
  fs::remove(file);
  // The target holds a registry that would lead to an existing client folder, so the refusal can
  // only come from the link and not from what it leads to.
  WriteWholeFile(folder / "elsewhere.json", "{\"patchlines\":{\"live\":\"" + client + "/VellClientServices\"}}");
  fs::create_symlink(folder / "elsewhere.json", file);
  std::string patchline;
  EXPECT_TRUE(ReadDirectLaunchInstalls(settings, tracker, patchline).Failed());

  // The link is still in place, yet the message speaks of the settings, so a missing patchline is
  // reported ahead of any trouble with the file. The output variable is reused from the call above
  // and has to be empty afterwards, whatever that call left in it.
  BindingProperty none;
  auto missing = ReadDirectLaunchInstalls(none, tracker, patchline);
  ASSERT_TRUE(missing.Failed());
  EXPECT_STREQ(missing.GetFailure().GetMessage(), "Patchline not found in system settings.");
  EXPECT_EQ(patchline, "");
}

TEST(InstallsRegistryTest, AnEmptyFileHoldsNoInstallsAndAnythingButAnObjectIsRefused) {
  ScratchFolder folder;
  const std::string file = folder / "VellClientInstalls.json";
  struct Case {
    std::string content;
    const char* members;  // the members read; null for a refusal
  };
  // Blank content counts as an object without members, while a NUL byte is not blank and is
  // refused. The lengths are given because a string built from a bare literal would stop at the
  // first NUL. 19 is the size of the whole literal: 17 characters of JSON, the NUL written out and
  // the one that closes the literal.
  const Case cases[] = {
      {"", ""},
      {" \r\n\t ", ""},
      {"{\"patchlines\":{}}", "patchlines"},
      {std::string("\0", 1), nullptr},
      {std::string("\0{\"patchlines\":{}}", 19), nullptr},
      {std::string("{\"patchlines\":{}}\0", 19), nullptr},
      {"[]", nullptr},
      {"\"text\"", nullptr},
      {"7", nullptr},
  };
  for (const Case& c : cases) {
    WriteWholeFile(file, c.content);
    auto loaded = LoadInstallsRegistry(file);
    // A null pointer stands for a refusal and an empty text for an object without members. The
    // loop has to go on here, since a refused load has no value to look into.
    if (c.members == nullptr) {
      EXPECT_TRUE(loaded.Failed()) << c.content;
      continue;
    }
    // Two layers come off in turn, the result and the optional inside it. A blank file must give a
    // value that is an empty structure, not an absent one.
    ASSERT_TRUE(loaded.Succeeded() && loaded->has_value()) << c.content;
    ASSERT_TRUE((*loaded)->IsStructure()) << c.content;
    std::string members;
    // Names are joined without a separator, which is unambiguous only as long as no case has more
    // than one member.
    for (auto member = (*loaded)->MembersBegin(); member != (*loaded)->MembersEnd(); ++member) members += member->Name();
    EXPECT_EQ(members, c.members) << c.content;
  }
}

// Sets up one installed client that is to move from oldFolder_ to newFolder_. Only installRoot_ is
// added to roots_, so removals are allowed below it and nowhere else; the new place lies outside
// it. The registry file is not made here, which lets a test begin without one.
class MoveInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(oldFolder_ + "/data");
    WriteWholeFile(oldFolder_ + "/VellClientServices", "old client");
    fs::create_directories(newFolder_);
    ASSERT_TRUE(roots_.Add(installRoot_));
  }
  // The argument is the inside of the JSON object, with commas between members but no braces. The
  // live patchline names the old folder whatever is passed, so a test can see whether that entry
  // was touched.
  void WriteRegistry(const std::string& associated) {
    WriteWholeFile(file_, "{\"associated_client\":{" + associated +
                              "},\"patchlines\":{\"live\":\"" + oldFolder_ + "/VellClientServices\"}}");
  }

  // A failed assertion leaves only this helper, not the test that called it; the test goes on with
  // the failure recorded.
  void SetUninstallString(const std::string& value) {
    auto opened = UninstallRegistry::OpenOrCreateKey(UninstallRegistry::RootKey::CurrentUser, key_);
    ASSERT_TRUE(opened.Succeeded());
    ASSERT_TRUE(UninstallRegistry::SetValue(*opened, "UninstallString", value).Succeeded());
  }
  // A missing key becomes a text that no test expects, so it shows up in the comparison. An
  // existing key must already have its value, which the callers see to by setting it first.
  std::string UninstallString() const {
    auto opened = UninstallRegistry::OpenKey(UninstallRegistry::RootKey::CurrentUser, key_);
    return opened.Succeeded() ? UninstallRegistry::GetValue(*opened, "UninstallString").GetValue() : "<no key>";
  }

  // The order of the members matters: each is built from those above it. The folder comes first
  // because the paths and the variable's value derive from it, and as destruction runs backwards,
  // the variable is restored before the folder goes.
  ScratchFolder folder_;
  ScopedEnvironmentVariable user_{"VELL_REGISTRY_USER_FILE", folder_ / "user.reg"};
  const std::string key_ = UninstallRegistry::ProductKeyPath("gallant_reach", "live");
  const std::string installRoot_ = folder_ / "Vell Games";
  const std::string oldFolder_ = installRoot_ + "/Vell Client";
  const std::string newFolder_ = folder_ / "Other Disk/Vell Games/Vell Client";
  const std::string file_ = folder_ / "VellClientInstalls.json";
  AllowedRoots roots_;
};

TEST_F(MoveInstallTest, RewritesKeysAndClientsUnderTheOldFolderThenRemovesIt) {
  const std::string key = UninstallRegistry::ProductKeyPath("gallant_reach", "live");
  {
    auto opened = UninstallRegistry::OpenOrCreateKey(UninstallRegistry::RootKey::CurrentUser, key);
    ASSERT_TRUE(opened.Succeeded());
    ASSERT_TRUE(UninstallRegistry::SetValue(*opened, "UninstallString",
                                            "\"" + oldFolder_ + "/VellClientServices\" --uninstall-product=x")
                    .Succeeded());
  }
  // The same place as the old client but for the letter case of one folder. It must stay as
  // written, because paths are compared with case.
  const std::string upper = folder_ / "VELL GAMES/Vell Client/VellClientServices";
  // Only the first entry lies in the old folder. The second merely shares its text, "Vell Client
  // 2" against "Vell Client", and shows that a match has to end at a path separator. The last is a
  // number, which has to pass through unchanged.
  WriteRegistry("\"/games/A/\":\"" + oldFolder_ + "/VellClientServices\"," +
                "\"/games/B/\":\"" + oldFolder_ + " 2/VellClientServices\"," +
                "\"/games/C/\":\"" + upper + "\"," + "\"/games/D/\":7");

  auto updated = UpdateInstallsRegistry(file_, newFolder_, oldFolder_, roots_);
  ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
  // The input was one line; the saved file is laid out anew with four spaces a level, CRLF line
  // ends and none after the last brace. The live patchline still names the old folder: this update
  // rewrites the associated clients and leaves the patchlines alone.
  EXPECT_EQ(ReadWholeFile(file_),
            "{\r\n"
            "    \"associated_client\": {\r\n"
            "        \"/games/A/\": \"" + newFolder_ + "/VellClientServices\",\r\n"
            "        \"/games/B/\": \"" + oldFolder_ + " 2/VellClientServices\",\r\n"
            "        \"/games/C/\": \"" + upper + "\",\r\n"
            "        \"/games/D/\": 7\r\n"
            "    },\r\n"
            "    \"patchlines\": {\r\n"
            "        \"live\": \"" + oldFolder_ + "/VellClientServices\"\r\n"
            "    }\r\n"
            "}");
  auto opened = UninstallRegistry::OpenKey(UninstallRegistry::RootKey::CurrentUser, key);
  ASSERT_TRUE(opened.Succeeded());
  // Only the folder inside the quotes changes. The quotes and the arguments behind the path must
  // survive, or the command would no longer run as recorded.
  EXPECT_EQ(*UninstallRegistry::GetValue(*opened, "UninstallString"),
            "\"" + newFolder_ + "/VellClientServices\" --uninstall-product=x");
  // Removal covers the client folder with everything in it, including the nested data folder, but
  // stops short of the install root above it.
  EXPECT_FALSE(fs::exists(oldFolder_));
  EXPECT_TRUE(fs::exists(installRoot_));
}

TEST_F(MoveInstallTest, FailuresAndRefusedFoldersKeepTheOldFolder) {
  // No test data has been written yet, so this is the case of a registry that does not exist. Here
  // that is a failure, unlike in FollowMovedInstallRoot.
  auto missing = UpdateInstallsRegistry(file_, newFolder_, oldFolder_, roots_);
  ASSERT_TRUE(missing.Failed());
  EXPECT_EQ(std::string(missing.GetFailure().GetMessage()),
            "Error deserializing VellClientInstalls.json: Couldn't read file: " + file_);
  EXPECT_EQ(missing.GetFailure().GetFields().at("error_name_str"),
            StructuredLogging::Field::Text("lifecycle_deserializing_installs"));
  WriteWholeFile(file_, "{\"associated_client\":");
  EXPECT_TRUE(UpdateInstallsRegistry(file_, newFolder_, oldFolder_, roots_).Failed());
  WriteRegistry("\"/games/A/\":\"/games/A/VellClientServices\"");
  const std::string before = ReadWholeFile(file_);
  // The registry is valid by now, so these failures come from the folder argument alone, and they
  // must come before anything is written.
  for (const char* invalid : {"", "/"}) {
    EXPECT_TRUE(UpdateInstallsRegistry(file_, newFolder_, invalid, roots_).Failed()) << invalid;
  }
  EXPECT_EQ(ReadWholeFile(file_), before) << "a root as the old folder would match every path";
  EXPECT_TRUE(fs::exists(oldFolder_ + "/VellClientServices"));

  // Refused removals: the root itself, a folder outside every root, one holding the new
  // folder, and a link. The registry is still updated.
  const std::string outside = folder_ / "Outside Client";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, installRoot_ + "/Linked Client");
  struct Case {
    std::string oldFolder;
    std::string newFolder;
  };
  // In the third case the new folder lies inside the old one, so removing the old would delete the
  // client just moved. In the last, the path lies below the allowed root but leads out of it.
  const Case cases[] = {
      {installRoot_, newFolder_},
      {outside, newFolder_},
      {oldFolder_, oldFolder_ + "/data"},
      {installRoot_ + "/Linked Client", newFolder_},
  };
  for (const Case& c : cases) {
    // Written anew for each case, so the new path found below was put there by this pass. The
    // update must succeed even though the folder is kept.
    WriteRegistry("\"/games/A/\":\"" + c.oldFolder + "/VellClientServices\"");
    ASSERT_TRUE(UpdateInstallsRegistry(file_, c.newFolder, c.oldFolder, roots_).Succeeded()) << c.oldFolder;
    EXPECT_NE(ReadWholeFile(file_).find(c.newFolder + "/VellClientServices"), std::string::npos) << c.oldFolder;
  }
  // This one file answers for two cases, since it lies below both installRoot_ and oldFolder_.
  EXPECT_TRUE(fs::exists(oldFolder_ + "/VellClientServices"));
  EXPECT_TRUE(fs::is_directory(outside));
  EXPECT_TRUE(fs::is_symlink(installRoot_ + "/Linked Client"));
}

TEST_F(MoveInstallTest, AnEmptyRegistryIsWrittenAfreshAndAnUnreadableOneChangesNothing) {
  const std::string before = "\"" + oldFolder_ + "/VellClientServices\" --uninstall-product=x";
  const std::string after = "\"" + newFolder_ + "/VellClientServices\" --uninstall-product=x";
  for (const std::string& empty : {std::string(), std::string(" \r\n"), std::string("\n\n\t")}) {
    // A successful pass rewrites the key and removes the folder, so both are put back before the
    // next one; otherwise the later passes would prove nothing.
    SetUninstallString(before);
    fs::create_directories(oldFolder_);
    WriteWholeFile(file_, empty);
    auto updated = UpdateInstallsRegistry(file_, newFolder_, oldFolder_, roots_);
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    EXPECT_EQ(ReadWholeFile(file_), "{}");
    EXPECT_EQ(UninstallString(), after);
    EXPECT_FALSE(fs::exists(oldFolder_));
  }

  // Nothing is rewritten before the registry has been read: one that does not read as an
  // object keeps its bytes, the keys keep the old folder, and the old folder stays.
  SetUninstallString(before);
  fs::create_directories(oldFolder_);
  // The last pass above removed this file along with its folder. The checks below look for it to
  // tell that the folder was kept with its content.
  WriteWholeFile(oldFolder_ + "/VellClientServices", "old client");
  const std::string members = "{\"associated_client\":{\"/games/A/\":\"" + oldFolder_ + "/VellClientServices\"}}";
  // Built from a count and a character, because the literal alone would give a string of length
  // zero.
  const std::string nul(1, '\0');
  for (const std::string& unreadable : {nul, nul + members, members + nul, std::string("[]")}) {
    WriteWholeFile(file_, unreadable);
    auto updated = UpdateInstallsRegistry(file_, newFolder_, oldFolder_, roots_);
    ASSERT_TRUE(updated.Failed());
    // Searching backwards from position 0 can only match at the very start, so this compares the
    // beginning and leaves the rest of the message, which depends on the content, open.
    EXPECT_EQ(std::string(updated.GetFailure().GetMessage()).rfind("Error deserializing VellClientInstalls.json: ", 0), 0u)
        << updated.GetFailure().GetMessage();
    EXPECT_EQ(ReadWholeFile(file_), unreadable);
    EXPECT_EQ(UninstallString(), before);
    EXPECT_TRUE(fs::exists(oldFolder_ + "/VellClientServices"));
  }

  // A key that cannot be written leaves the registry as it was.
  WriteRegistry("\"/games/A/\":\"" + oldFolder_ + "/VellClientServices\"");
  const std::string registry = ReadWholeFile(file_);
  // A folder at the lock file's name keeps the key file from being written. Reading still works,
  // as the check of the uninstall string below shows, so the update gets as far as the write and
  // fails there.
  fs::create_directories(folder_ / "user.reg.lock");
  auto refused = UpdateInstallsRegistry(file_, newFolder_, oldFolder_, roots_);
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(std::string(refused.GetFailure().GetMessage()).rfind("Failed updating registry keys: ", 0), 0u)
      << refused.GetFailure().GetMessage();
  EXPECT_EQ(ReadWholeFile(file_), registry);
  EXPECT_EQ(UninstallString(), before);
  EXPECT_TRUE(fs::exists(oldFolder_ + "/VellClientServices"));
}

// A whole install root moved (the client and the products in it): every place the registry
// and the uninstall strings name at or below it names the same place below the new root,
// member names too, and nothing else changes: no folder is removed, and a place that merely
// begins with the old root's text stays.
TEST_F(MoveInstallTest, AMovedInstallRootIsFollowedByEveryPlaceInIt) {
  const std::string movedRoot = folder_ / "Other Disk/Vell Games";
  const std::string client = "/VellClientServices";
  SetUninstallString("\"" + oldFolder_ + client + "\" --uninstall-product=gallant_reach");
  // Beside the entries that must follow the move stand those that must not: a sibling root whose
  // name goes on with " 2", a number among the patchlines, and a member outside the two known
  // objects whose value is the root itself.
  WriteWholeFile(file_, "{\"associated_client\":{\"" + installRoot_ + "/Gallant Reach/\":\"" + oldFolder_ + client +
                            "\",\"" + installRoot_ + " 2/Other/\":\"" + installRoot_ + " 2/Vell Client" + client +
                            "\"},\"patchlines\":{\"live\":\"" + oldFolder_ + client + "\",\"beta\":7},\"kept\":\"" +
                            installRoot_ + "\"}");

  auto followed = FollowMovedInstallRoot(file_, installRoot_, movedRoot);
  ASSERT_TRUE(followed.Succeeded()) << followed.GetFailure().GetMessage();
  auto loaded = LoadInstallsRegistry(file_);
  ASSERT_TRUE(loaded.Succeeded() && loaded->has_value());
  // A reference into loaded, which therefore has to live as long as the document and everything
  // found in it are used.
  const BindingProperty& document = **loaded;
  const BindingProperty& associated = document.Find("associated_client");
  EXPECT_EQ(associated.Find(movedRoot + "/Gallant Reach/").ToString(), movedRoot + "/Vell Client" + client);
  // The member is renamed, not copied: the old name must be gone once the new one is there.
  EXPECT_FALSE(associated.Has(installRoot_ + "/Gallant Reach/"));
  EXPECT_EQ(associated.Find(installRoot_ + " 2/Other/").ToString(), installRoot_ + " 2/Vell Client" + client);
  // The patchlines follow here, whereas UpdateInstallsRegistry leaves them as they are.
  EXPECT_EQ(document.Find("patchlines").Find("live").ToString(), movedRoot + "/Vell Client" + client);
  EXPECT_EQ(document.Find("kept").ToString(), installRoot_) << "only the members that name places";
  EXPECT_EQ(UninstallString(), "\"" + movedRoot + "/Vell Client" + client + "\" --uninstall-product=gallant_reach");
  EXPECT_TRUE(fs::exists(oldFolder_ + client)) << "nothing is removed";

  // A missing registry stays missing; the keys still follow. One that does not read leaves
  // everything as it was.
  fs::remove(file_);
  // The first move already rewrote this value, so the old path is put back; otherwise a call that
  // did nothing would pass.
  SetUninstallString("\"" + oldFolder_ + client + "\"");
  ASSERT_TRUE(FollowMovedInstallRoot(file_, installRoot_, movedRoot).Succeeded());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(UninstallString(), "\"" + movedRoot + "/Vell Client" + client + "\"");
  SetUninstallString("\"" + oldFolder_ + client + "\"");
  WriteWholeFile(file_, "{\"patchlines\":");
  EXPECT_TRUE(FollowMovedInstallRoot(file_, installRoot_, movedRoot).Failed());
  EXPECT_EQ(ReadWholeFile(file_), "{\"patchlines\":");
  EXPECT_EQ(UninstallString(), "\"" + oldFolder_ + client + "\"");
  EXPECT_TRUE(FollowMovedInstallRoot(file_, "relative", movedRoot).Failed());
}

}  // namespace
}  // namespace Vell
