#include "base/platform/AddressLookup.h"

#include <gtest/gtest.h>

#include <set>

namespace Vell {
namespace {

// Only names the machine answers itself (address literals and the hosts file's
// "localhost"): the tests send no DNS traffic anywhere.
TEST(AddressLookup, ResolvesHostsFileNamesAndLiterals) {
  struct Case {
    const char* host;
    int family;
    const char* address;
  };
  for (const Case& c : {Case{"localhost", Net::kAddressFamilyIPv4, "127.0.0.1"},
                        Case{"127.0.0.1", Net::kAddressFamilyIPv4, "127.0.0.1"},
                        Case{"::1", Net::kAddressFamilyIPv6, "::1"}}) {
    std::unique_ptr<Net::AddressLookup> lookup;
    ASSERT_EQ(Net::AddressLookup::Start(c.host, lookup), 0u) << c.host;
    ASSERT_TRUE(lookup->Wait(10000)) << c.host;
    ASSERT_EQ(lookup->Result(), 0u) << c.host;
    std::set<int32_t> socketTypes;
    for (const Net::AddressInfo& entry : lookup->Entries()) {
      if (entry.address.family != c.family) continue;
      std::string text;
      ASSERT_TRUE(Net::AddressToString(entry.address, text));
      EXPECT_EQ(text, c.address);
      socketTypes.insert(entry.socketType);
    }
    // Without hints the resolver gives one entry per socket type.
    EXPECT_TRUE(socketTypes.count(Net::kSocketStream)) << c.host;
    EXPECT_TRUE(socketTypes.count(Net::kSocketDatagram)) << c.host;
  }
}

TEST(AddressLookup, AbandonedLookupsReleaseThemselves) {
  // Destroyed at once, while queued or running; each ends on its own without the owner.
  for (int i = 0; i < 50; ++i) {
    std::unique_ptr<Net::AddressLookup> lookup;
    ASSERT_EQ(Net::AddressLookup::Start("localhost", lookup), 0u);
    if (i % 2 == 0) lookup->Wait(0);
  }
  std::unique_ptr<Net::AddressLookup> last;
  ASSERT_EQ(Net::AddressLookup::Start("localhost", last), 0u);
  EXPECT_TRUE(last->Wait(10000));
  EXPECT_EQ(last->Result(), 0u);
}

}  // namespace
}  // namespace Vell
