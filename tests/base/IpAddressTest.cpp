/*
 * Checks that address texts are parsed into family, port and scope and printed back, that unfit
 * texts are refused with an error code and an untouched output, and that the check for bare
 * addresses accepts less than the parser does.
 */
#include "base/platform/IpAddress.h"

#include <gtest/gtest.h>

#include "base/platform/ErrorText.h"

namespace Vell {
namespace {

using Net::kAddressFamilyIPv4;
using Net::kAddressFamilyIPv6;

TEST(IpAddress, ReadsAddressTextsWithPortsAndScopes) {
  struct Case {
    const char* text;
    int family;
    uint16_t port;
    uint32_t scope;
    const char* printed;  // the text printed back
  };
  // Printing normalises: letters become lower case, zeros are shortened, and brackets stay only
  // where a port follows. Port 0 stands for no port. An IPv6 port needs the brackets, since
  // "::1:53" is itself a valid address.
  const Case cases[] = {
      {"192.0.2.1", kAddressFamilyIPv4, 0, 0, "192.0.2.1"},
      {"192.0.2.1:53", kAddressFamilyIPv4, 53, 0, "192.0.2.1:53"},
      {"0.0.0.0:65535", kAddressFamilyIPv4, 65535, 0, "0.0.0.0:65535"},
      {"::1", kAddressFamilyIPv6, 0, 0, "::1"},
      {"2001:DB8:0:0::1", kAddressFamilyIPv6, 0, 0, "2001:db8::1"},
      {"[2001:db8::1]", kAddressFamilyIPv6, 0, 0, "2001:db8::1"},
      {"[2001:db8::1]:5353", kAddressFamilyIPv6, 5353, 0, "[2001:db8::1]:5353"},
      {"fe80::1%3", kAddressFamilyIPv6, 0, 3, "fe80::1%3"},
      {"[fe80::1%3]:53", kAddressFamilyIPv6, 53, 3, "[fe80::1%3]:53"},
      {"::ffff:192.0.2.1", kAddressFamilyIPv6, 0, 0, "::ffff:192.0.2.1"},
  };
  for (const Case& c : cases) {
    Net::IpAddress address;
    ASSERT_TRUE(Net::StringToAddress(c.text, c.family, address)) << c.text;
    EXPECT_EQ(address.family, c.family) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
    EXPECT_EQ(address.scopeId, c.scope) << c.text;
    std::string printed;
    ASSERT_TRUE(Net::AddressToString(address, printed)) << c.text;
    EXPECT_EQ(printed, c.printed);
  }
  Net::IpAddress address;
  ASSERT_TRUE(Net::StringToAddress("198.51.100.7", kAddressFamilyIPv4, address));
  // The bytes are in the order of the text, first octet first.
  EXPECT_EQ(address.bytes[0], 198);
  EXPECT_EQ(address.bytes[3], 7);
}

TEST(IpAddress, RefusesTextsThatAreNoAddressOfTheFamily) {
  struct Case {
    const char* text;
    int family;
  };
  // Ports stop at 65535, a colon must be followed by digits, and a scope has to be a number, so
  // "%eth0" is refused. The last text is a valid address, refused for its family alone.
  const Case cases[] = {
      {"", kAddressFamilyIPv4},
      {"dns.example", kAddressFamilyIPv4},
      {"192.0.2", kAddressFamilyIPv4},
      {"192.0.2.256", kAddressFamilyIPv4},
      {" 192.0.2.1", kAddressFamilyIPv4},
      {"192.0.2.1:", kAddressFamilyIPv4},
      {"192.0.2.1:65536", kAddressFamilyIPv4},
      {"192.0.2.1:53:1", kAddressFamilyIPv4},
      {"::1", kAddressFamilyIPv4},
      {"192.0.2.1", kAddressFamilyIPv6},
      {"[::1", kAddressFamilyIPv6},
      {"[::1]53", kAddressFamilyIPv6},
      {"[::1]:", kAddressFamilyIPv6},
      {"::1:53x", kAddressFamilyIPv6},
      {"fe80::1%", kAddressFamilyIPv6},
      {"fe80::1%eth0", kAddressFamilyIPv6},
      {"::1", 17},
  };
  for (const Case& c : cases) {
    Net::IpAddress address;
    // 99 is a marker that a partial write would replace, and clearing the last error keeps the
    // code of the previous case from passing for this one.
    address.port = 99;
    SetLastError(0);
    EXPECT_FALSE(Net::StringToAddress(c.text, c.family, address)) << c.text;
    EXPECT_EQ(GetLastError(), Win32Error::SocketInvalidArgument) << c.text;
    EXPECT_EQ(address.port, 99) << "a refused text leaves the address alone: " << c.text;
  }
  Net::IpAddress unknown;
  unknown.family = 17;
  std::string text = "unchanged";
  EXPECT_FALSE(Net::AddressToString(unknown, text));
  EXPECT_EQ(text, "unchanged");
}

TEST(IpAddress, AddressTextCheckAcceptsBareAddressesOnly) {
  EXPECT_TRUE(Net::IsAddressText("192.0.2.1", kAddressFamilyIPv4));
  EXPECT_TRUE(Net::IsAddressText("2001:db8::1", kAddressFamilyIPv6));
  EXPECT_FALSE(Net::IsAddressText("2001:db8::1", kAddressFamilyIPv4));
  EXPECT_FALSE(Net::IsAddressText("192.0.2.1", kAddressFamilyIPv6));
  EXPECT_FALSE(Net::IsAddressText("192.0.2.1:53", kAddressFamilyIPv4));
  EXPECT_FALSE(Net::IsAddressText("[::1]", kAddressFamilyIPv6));
  EXPECT_FALSE(Net::IsAddressText("fe80::1%3", kAddressFamilyIPv6));
  // The length 11 is 9 characters of address, a NUL and an "x". Without it the string would end at
  // the NUL and be a valid address; a check that stops there would accept it.
  EXPECT_FALSE(Net::IsAddressText(std::string("192.0.2.1\0x", 11), kAddressFamilyIPv4));
  EXPECT_FALSE(Net::IsAddressText("<script>", kAddressFamilyIPv4));
}

}  // namespace
}  // namespace Vell
