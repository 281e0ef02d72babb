// Internet addresses (IPv4 and IPv6) and their text forms, as the name resolver reads
// name-server addresses and prints the addresses it found.
//
// An IpAddress is a plain value: the family in the Winsock numbering the program prints
// (2 IPv4, 23 IPv6), the port (0 when none), the address bytes in network order and,
// for IPv6, the scope. The text forms are those of the system's address parser and
// printer: "192.0.2.1", "192.0.2.1:53", "2001:db8::1", "fe80::1%3", "[2001:db8::1]:53".
//
// All functions are pure apart from the thread's last error, and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/platform/Net.h"

namespace Vell::Net {

inline constexpr int kAddressFamilyIPv6 = 23;

struct IpAddress {
  int32_t family = 0;      // kAddressFamilyIPv4 or kAddressFamilyIPv6
  uint16_t port = 0;       // host byte order; 0 = none given
  uint8_t bytes[16] = {};  // network order; IPv4 uses the first four
  uint32_t scopeId = 0;    // IPv6 only

  // 4 or 16 by family; 0 for any other family.
  uint32_t ByteCount() const;
};

// Reads `text` as an address of `family` (kAddressFamilyIPv4 or kAddressFamilyIPv6):
// IPv4 "a.b.c.d" with an optional ":port"; IPv6 in its standard text form with an
// optional numeric "%scope", optionally in brackets, a bracketed form with an optional
// ":port". Nothing else is accepted (no blanks, no host names). False when the text is
// not such an address, with the last error 10022 (invalid argument).
bool StringToAddress(const std::string& text, int family, IpAddress& out);

// Prints `address` the way StringToAddress reads it: the bare address when the port is
// 0, else "a.b.c.d:port" or "[v6]:port"; a non-zero IPv6 scope as "%scope". False for
// any other family, with the last error 10022.
bool AddressToString(const IpAddress& address, std::string& out);

// True when `text` is exactly the text of one address of `family`, without port,
// brackets or scope: the check for address texts that arrive from outside.
bool IsAddressText(const std::string& text, int family);

}  // namespace Vell::Net
