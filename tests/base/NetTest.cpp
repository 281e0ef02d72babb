/*
 * Checks start-up, IPv4 look-up and the listing of local addresses. Look-ups return an error
 * number and fill a SocketAddress whose address and port are in network order, so expected values
 * are compared in that form or swapped first. The loopback address serves as the known result
 * throughout.
 */
#include "base/platform/Net.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/platform/ErrorText.h"

namespace Vell {
namespace {

constexpr uint32_t kLoopbackNetworkOrder = 0x0100007F;  // 127.0.0.1 in memory order

TEST(Net, StartUpHasNothingToRefuse) {
  EXPECT_EQ(Net::StartUp(), 0);
  EXPECT_TRUE(Net::CleanUp());
}

TEST(Net, ResolvesHostsToTheirFirstIPv4Address) {
  struct Case {
    const char* host;
    int port;
  };
  for (Case c : {Case{"127.0.0.1", 8080}, Case{"localhost", 443}, Case{"127.0.0.1", 0}}) {
    Net::SocketAddress address;
    ASSERT_EQ(Net::ResolveIPv4(address, c.host, c.port), 0u) << c.host;
    EXPECT_EQ(address.family, Net::kAddressFamilyIPv4);
    EXPECT_EQ(address.addressNetworkOrder, kLoopbackNetworkOrder);
    // Swaps the two bytes back to host order: 8080 is 0x1F90 and reads as 0x901F on a
    // little-endian machine. The cast drops the bits the left shift moves above 16.
    uint16_t port = static_cast<uint16_t>((address.portNetworkOrder >> 8) |
                                          (address.portNetworkOrder << 8));
    EXPECT_EQ(port, c.port);
  }
}

TEST(Net, LookUpFailuresKeepWinsockNumbers) {
  Net::SocketAddress address;
  // A marker value: finding it unchanged at the end shows that neither failure wrote an address.
  address.addressNetworkOrder = 0xAABBCCDD;
  // An address of another family alone is "host not found".
  EXPECT_EQ(Net::ResolveIPv4(address, "::1", 80), Win32Error::HostNotFound);
  // A service that is neither a number nor a known name.
  EXPECT_EQ(Net::ResolveIPv4(address, "127.0.0.1", -1), 10109u);
  EXPECT_EQ(address.addressNetworkOrder, 0xAABBCCDDu);
}

TEST(Net, ListsTheMachinesIPv4Addresses) {
  std::vector<Net::SocketAddress> addresses = Net::GetLocalIPv4Addresses(Net::kSocketStream);
  ASSERT_FALSE(addresses.empty());
  for (const Net::SocketAddress& address : addresses) {
    EXPECT_EQ(address.family, Net::kAddressFamilyIPv4);
  }
  EXPECT_TRUE(std::any_of(addresses.begin(), addresses.end(), [](const auto& address) {
    return address.addressNetworkOrder == kLoopbackNetworkOrder;
  }));
  // Other families do not fit a 16-byte record.
  EXPECT_TRUE(Net::GetLocalAddresses(10, Net::kSocketStream).empty());
}

}  // namespace
}  // namespace Vell
