/*
 * Exercises the registry layer and the product entries built on it, with both registry roots kept
 * in files of a scratch folder that environment variables point to. Each test therefore starts
 * with empty stores, fills them through AddEntry or OpenOrCreateKey, and then reads, counts,
 * enumerates or deletes below one base key.
 */
#include "products/UninstallRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"

namespace Vell::UninstallRegistry {
namespace {

using Testing::ScopedEnvironmentVariable;
using Testing::ScratchFolder;

class UninstallRegistryTest : public ::testing::Test {
 protected:
  std::string Entry(const std::string& name) const { return std::string(kUninstallBaseKey) + "\\" + name; }
  // Returns void because ASSERT needs that; a failed ASSERT leaves this helper, not the calling
  // test.
  void AddEntry(const std::string& name) {
    ASSERT_TRUE(OpenOrCreateKey(RootKey::CurrentUser, Entry(name)).Succeeded()) << name;
  }
  uint64_t Count() {
    auto count = CountUninstallKeys();
    EXPECT_TRUE(count.Succeeded()) << count.GetFailure().GetMessage();
    // A failed count turns into the largest value, which no test expects, so the caller's
    // comparison fails as well.
    return count.Succeeded() ? count.GetValue() : ~0ull;
  }

  ScratchFolder folder_;
  ScopedEnvironmentVariable user_{"VELL_REGISTRY_USER_FILE", folder_ / "user.reg"};
  ScopedEnvironmentVariable machine_{"VELL_REGISTRY_MACHINE_FILE", folder_ / "machine.reg"};
};

TEST_F(UninstallRegistryTest, CountsTheMakersEntriesWhereverTheyStand) {
  EXPECT_EQ(Count(), 0u);
  // Only the two names that begin with Vell Game count. Others stand between them, so the scan may
  // not stop at a foreign name, and the lower-case entry shows that case matters.
  for (const char* name : {"Aardvark Editor", "Vell Game vell_client.live", "Mmm Player",
                           "Vell Game other.beta", "Zz Tools", "vell game lower.case"}) {
    AddEntry(name);
  }
  EXPECT_EQ(Count(), 2u);
  EXPECT_EQ(ProductKeyPath("vell_client", "live"), Entry("Vell Game vell_client.live"));
}

TEST_F(UninstallRegistryTest, InstallLocationOfAMissingEntryFailsWithoutCreatingIt) {
  auto location = GetInstallLocation("vell_client", "live");
  ASSERT_TRUE(location.Failed());
  EXPECT_STREQ(location.GetFailure().GetMessage(), "Could not get registry value: InstallLocation");
  EXPECT_EQ(location.GetFailure().GetCode(), 0);
  EXPECT_EQ(Count(), 0u) << "reading must not add an entry";
  EXPECT_TRUE(OpenKey(RootKey::CurrentUser, ProductKeyPath("vell_client", "live")).Failed());
}

TEST_F(UninstallRegistryTest, ValuesReadBackAndTheReadBufferLimitHolds) {
  auto key = OpenOrCreateKey(RootKey::CurrentUser, ProductKeyPath("p", "live"));
  ASSERT_TRUE(key.Succeeded());
  struct Case {
    std::string text;
    bool readable;
  };
  // Reading accepts at most 1023 UTF-16 units, not bytes. The four-byte character takes two units,
  // so 1021 + 2 = 1023 is readable although the text has 1025 bytes, and 1022 + 2 = 1024 is not.
  const Case cases[] = {
      {"/opt/Vell Games/Client", true},
      {"", true},
      {std::string(1023, 'a'), true},
      {std::string(1024, 'a'), false},
      {std::string(1021, 'a') + "\xF0\x9F\x8E\xAE", true},   // 1023 UTF-16 units
      {std::string(1022, 'a') + "\xF0\x9F\x8E\xAE", false},  // 1024
  };
  for (const Case& c : cases) {
    // Writing has no such limit here: the overlong texts are stored and only the read fails.
    ASSERT_TRUE(SetValue(key.GetValue(), kInstallLocation, c.text).Succeeded());
    auto read = GetInstallLocation("p", "live");
    ASSERT_EQ(read.Succeeded(), c.readable) << c.text.size();
    if (c.readable) {
      EXPECT_EQ(read.GetValue(), c.text);
    }
  }
  auto other = GetValue(key.GetValue(), "Missing");
  ASSERT_TRUE(other.Failed());
  EXPECT_STREQ(other.GetFailure().GetMessage(), "Could not get registry value: Missing");
  EXPECT_EQ(other.GetFailure().GetFields(),
            (StructuredLogging::FieldMap{{"value", StructuredLogging::Field::Text("Missing")}}));
}

TEST_F(UninstallRegistryTest, DeletesOnlyLeafKeys) {
  // Creates the parent entry too, whose deletion is then refused until Sub is gone.
  AddEntry("Vell Game a.live\\Sub");
  auto refused = DeleteProductKey("a", "live");
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(std::string(refused.GetFailure().GetMessage()),
            "Could not delete registry key: " + ProductKeyPath("a", "live"));
  ASSERT_TRUE(DeleteKey(RootKey::CurrentUser, ProductKeyPath("a", "live") + "\\Sub").Succeeded());
  EXPECT_TRUE(DeleteProductKey("a", "live").Succeeded());
  EXPECT_TRUE(DeleteProductKey("a", "live").Failed());
  EXPECT_EQ(Count(), 0u);
}

TEST_F(UninstallRegistryTest, EnumerationStopsFailsAndSkipsOverlongNames) {
  // This name is passed over without an error, and the three short ones are still reported in
  // order.
  AddEntry(std::string(255, 'L'));
  for (const char* name : {"a", "b", "c"}) AddEntry(name);
  std::vector<std::string> seen;
  auto all = EnumerateKeys(RootKey::CurrentUser, kUninstallBaseKey,
                           [&](RootKey, const std::string& path) -> MaybeType<Failure, bool> {
                             seen.push_back(path);
                             return true;
                           });
  ASSERT_TRUE(all.Succeeded());
  EXPECT_EQ(seen, (std::vector<std::string>{Entry("a"), Entry("b"), Entry("c")}));

  int calls = 0;
  auto stopped = EnumerateKeys(RootKey::CurrentUser, kUninstallBaseKey,
                               [&](RootKey, const std::string&) -> MaybeType<Failure, bool> {
                                 ++calls;
                                 // False ends the enumeration early but still counts as success.
                                 return false;
                               });
  EXPECT_TRUE(stopped.Succeeded());
  EXPECT_EQ(calls, 1);

  auto failed = EnumerateKeys(RootKey::CurrentUser, kUninstallBaseKey,
                              [&](RootKey, const std::string&) -> MaybeType<Failure, bool> {
                                return Failure(7, "broken");
                              });
  ASSERT_TRUE(failed.Failed());
  // The callback's failure keeps its code 7 and gains a prefix naming the key, here a because it
  // is visited first. The prefix has the last path part, while the callback got the full path.
  EXPECT_STREQ(failed.GetFailure().GetMessage(), "Key enumeration failed on key a: broken");
  EXPECT_EQ(failed.GetFailure().GetCode(), 7);
  EXPECT_EQ(failed.GetFailure().GetFields(),
            (StructuredLogging::FieldMap{{"failureCode_int", StructuredLogging::Field::Int(7)},
                                         {"key", StructuredLogging::Field::Text("a")}}));
}

TEST_F(UninstallRegistryTest, UnsafeIdsNeverBecomeKeyNames) {
  AddEntry("Vell Game a.live");
  // Each pair holds an id that is empty, is made of dots or contains a slash or backslash. Joined
  // into a path, such parts could name a different key, so no path is built from them.
  for (const auto& [product, patchline] : std::vector<std::pair<std::string, std::string>>{
           {"..", "x"}, {"a", "live\\..\\..\\x"}, {"", "live"}, {"a/b", "live"}}) {
    EXPECT_EQ(ProductKeyPath(product, patchline), "");
    EXPECT_TRUE(DeleteProductKey(product, patchline).Failed());
    EXPECT_TRUE(GetInstallLocation(product, patchline).Failed());
  }
  EXPECT_EQ(Count(), 1u);
}

TEST_F(UninstallRegistryTest, MachineRootIsASeparateStore) {
  ASSERT_TRUE(OpenOrCreateKey(RootKey::LocalMachine, Entry("Vell Game m.live")).Succeeded());
  // The count covers the current user's root, so a matching machine entry does not show.
  EXPECT_EQ(Count(), 0u);
  EXPECT_TRUE(DeleteKey(RootKey::LocalMachine, Entry("Vell Game m.live")).Succeeded());
}

}  // namespace
}  // namespace Vell::UninstallRegistry
