/*
 * Converts between address texts and IpAddress values, leaving the address bytes themselves to
 * inet_pton and inet_ntop. Reading first splits off port, brackets and scope, checks those numbers
 * digit by digit, and hands the bare address to ParseBare. StringToAddress fills a local value and
 * copies it out only on success, so a failed read leaves the caller's value as it was.
 */
#include "base/platform/IpAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/platform/ErrorText.h"

namespace Vell::Net {
namespace {

// Reads 1 to `maxDigits` decimal digits that make at most `limit`.
bool ReadNumber(const std::string& text, size_t maxDigits, uint64_t limit, uint64_t& out) {
  // The digit cap also rules out overflow: ten digits reach 9999999999 at most, so checking the
  // limit after the loop is enough. Leading zeros count as digits: with a cap of 5, "00053" gives
  // 53 and "000053" fails.
  if (text.empty() || text.size() > maxDigits) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > limit) return false;
  out = value;
  return true;
}

bool ReadPort(const std::string& text, uint16_t& port) {
  uint64_t value = 0;
  if (!ReadNumber(text, 5, 65535, value)) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// inet_pton wants a NUL-terminated text; an address text never needs more than this.
bool ParseBare(const std::string& text, int family, uint8_t* bytes) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  // c_str() would end at an embedded NUL, and inet_pton would then accept the part before it.
  if (text.find('\0') != std::string::npos) return false;
  // The Winsock number 23 is not the system's AF_INET6, so the family must be translated.
  const int systemFamily = family == kAddressFamilyIPv4 ? AF_INET : AF_INET6;
  return inet_pton(systemFamily, text.c_str(), bytes) == 1;
}

bool ParseIPv4(const std::string& text, IpAddress& out) {
  const size_t colon = text.find(':');
  if (colon != std::string::npos && !ReadPort(text.substr(colon + 1), out.port)) return false;
  return ParseBare(text.substr(0, colon), kAddressFamilyIPv4, out.bytes);
}

// "address" or "address%scope".
bool ParseIPv6WithScope(const std::string& text, IpAddress& out) {
  const size_t percent = text.find('%');
  if (percent != std::string::npos) {
    uint64_t scope = 0;
    if (!ReadNumber(text.substr(percent + 1), 10, UINT32_MAX, scope)) return false;
    out.scopeId = static_cast<uint32_t>(scope);
  }
  return ParseBare(text.substr(0, percent), kAddressFamilyIPv6, out.bytes);
}

bool ParseIPv6(const std::string& text, IpAddress& out) {
  // Without brackets every colon belongs to the address, so a port can't be told apart here.
  if (text.empty() || text[0] != '[') return ParseIPv6WithScope(text, out);
  const size_t close = text.find(']');
  if (close == std::string::npos) return false;
  const std::string rest = text.substr(close + 1);
  if (!rest.empty() && (rest[0] != ':' || !ReadPort(rest.substr(1), out.port))) return false;
  // For "[fe80::1%3]:53" the port is already read, and "fe80::1%3" goes on to the scope split.
  return ParseIPv6WithScope(text.substr(1, close - 1), out);
}

bool FailInvalid() {
  SetLastError(Win32Error::SocketInvalidArgument);
  return false;
}

}  // namespace

uint32_t IpAddress::ByteCount() const {
  if (family == kAddressFamilyIPv4) return 4;
  if (family == kAddressFamilyIPv6) return 16;
  return 0;
}

bool StringToAddress(const std::string& text, int family, IpAddress& out) {
  IpAddress parsed;
  parsed.family = family;
  bool ok = false;
  if (family == kAddressFamilyIPv4) {
    ok = ParseIPv4(text, parsed);
  } else if (family == kAddressFamilyIPv6) {
    ok = ParseIPv6(text, parsed);
  }
  if (!ok) return FailInvalid();
  out = parsed;
  return true;
}

bool AddressToString(const IpAddress& address, std::string& out) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == kAddressFamilyIPv4) {
    if (inet_ntop(AF_INET, address.bytes, text, sizeof text) == nullptr) return FailInvalid();
    out = text;
    if (address.port != 0) out += ":" + std::to_string(address.port);
    return true;
  }
  if (address.family != kAddressFamilyIPv6) return FailInvalid();
  if (inet_ntop(AF_INET6, address.bytes, text, sizeof text) == nullptr) return FailInvalid();
  std::string result = text;
  if (address.scopeId != 0) result += "%" + std::to_string(address.scopeId);
  // The brackets keep the port from reading as one more address group.
  if (address.port != 0) result = "[" + result + "]:" + std::to_string(address.port);
  out = std::move(result);
  return true;
}

bool IsAddressText(const std::string& text, int family) {
  uint8_t bytes[16];
  if (family != kAddressFamilyIPv4 && family != kAddressFamilyIPv6) return false;
  return ParseBare(text, family, bytes);
}

}  // namespace Vell::Net
