// IP address forms: the conversions of address texts to values and back,
// and the small address value class. The numeric tests the stack itself
// needs (IsIP, MakeCanonicalIPv6Address) live on TIdStack, in the layer
// below; this unit builds on them. None of these raises for a malformed
// text: they answer false, empty, an error flag or no object.
#pragma once

#include <cstdint>
#include <string>

#include "IdGlobal.h"
#include "IdStack.h"
#include "SysUtils.h"

// Fills the eight groups from an IPv6 text; VErr is set (and VAddress left
// untouched) when the text is not an IPv6 address.
void IPv6ToIdIPv6Address(const std::string& AIPAddress, TIdIPv6Address& VAddress, bool& VErr);

// The value of a dotted IPv4 text, possibly abbreviated (127.1), in decimal,
// octal (a leading 0) or hexadecimal (0x) parts; the first number lands in
// the top byte. VErr is set when the text is not such an address.
std::uint32_t IPv4ToUInt32(const std::string& AIPAddress, bool& VErr);

class TIdIPAddress : public TObject {
 public:
  TIdIPAddress() = default;

  // A new address for an IPv6 or IPv4 text (IPv6 tried first), or none when
  // the text is neither. The caller owns the result.
  static TIdIPAddress* MakeAddressObject(const std::string& AIP);

  // Network byte order: 16 bytes for IPv6, 4 for IPv4.
  TIdBytes HToNBytes() const;

  std::uint32_t GetIPv4() const { return FIPv4; }
  void SetIPv4(std::uint32_t AValue) { FIPv4 = AValue; }
  TIdIPVersion GetAddrType() const { return FAddrType; }
  void SetAddrType(TIdIPVersion AValue) { FAddrType = AValue; }
  const TIdIPv6Address& GetIPv6() const { return FIPv6; }
  void SetIPv6(const TIdIPv6Address& AValue) { FIPv6 = AValue; }

  // The text form of the address's own type.
  std::string GetIPAddress() const;
  // Dotted decimal; empty for an IPv6 address.
  std::string GetIPv4AsString() const;
  // Eight groups of four upper-case hexadecimal digits; empty for IPv4.
  std::string GetIPv6AsString() const;

 private:
  std::uint32_t FIPv4 = 0;
  TIdIPVersion FAddrType = Id_IPv4;
  TIdIPv6Address FIPv6{};
};
