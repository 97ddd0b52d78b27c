#include "IdIPAddress.h"

namespace {

// The value of one dotted part of an IPv4 text; false when the part is not
// a number.
bool IPv4PartValue(const std::string& APart, std::uint64_t& VValue) {
  if (APart.size() >= 2 && APart[0] == '0' && (APart[1] == 'x' || APart[1] == 'X')) {
    if (APart.size() == 2) return false;
    std::uint64_t LValue = 0;
    bool LOverflow = false;
    for (size_t i = 2; i < APart.size(); ++i) {
      int LDigit = HexDigitValue(APart[i]);
      if (LDigit < 0) return false;
      if (LValue >> 60) LOverflow = true;
      LValue = (LValue << 4) | static_cast<std::uint64_t>(LDigit);
    }
    // Digits beyond 64 bits are no 64-bit integer: the default 0.
    if (LOverflow) LValue = 0;
    VValue = LValue;
    return true;
  }
  if (!IsNumeric(APart)) return false;
  bool LOctal = APart[0] == '0';
  for (char C : APart) {
    if (C < '0' || C > '7') {
      LOctal = false;
      break;
    }
  }
  if (LOctal) {
    std::uint64_t LValue = 0;
    for (char C : APart) LValue = (LValue << 3) | static_cast<std::uint64_t>(C - '0');
    VValue = LValue;
  } else {
    VValue = static_cast<std::uint64_t>(IdStrToInt64(APart, 0));
  }
  return true;
}

}  // namespace

void IPv6ToIdIPv6Address(const std::string& AIPAddress, TIdIPv6Address& VAddress, bool& VErr) {
  std::string LCanonical = TIdStack::MakeCanonicalIPv6Address(AIPAddress);
  if (LCanonical.empty()) {
    VErr = true;
    return;
  }
  for (size_t i = 0; i < VAddress.size(); ++i)
    VAddress[i] = static_cast<std::uint16_t>(IdStrToInt("$" + Fetch(LCanonical, ":"), 0));
  VErr = false;
}

std::uint32_t IPv4ToUInt32(const std::string& AIPAddress, bool& VErr) {
  VErr = true;
  // No number at all is no address (it would otherwise read as 0.0.0.0).
  if (AIPAddress.empty()) return 0;
  std::uint64_t LResult = 0;
  int LCounter = 4;
  std::string LRest = AIPAddress;
  for (;;) {
    std::string LPart = Fetch(LRest, ".");
    if (LPart.empty()) {
      // An empty part ends the text; one with more text after it ("1..2")
      // would silently drop those numbers, so it is an error.
      if (!LRest.empty()) return 0;
      VErr = false;
      break;
    }
    // A fifth number would shift the first ones out of the 32 bits.
    if (LCounter == 0) return 0;
    std::uint64_t LValue;
    if (!IPv4PartValue(LPart, LValue)) return 0;
    if (LRest.empty() && LCounter > 1) {
      // The last part of an abbreviated text fills all remaining bytes.
      const int LBits = 8 * LCounter;
      const std::uint64_t LMask = (LBits >= 64) ? ~0ULL : ((1ULL << LBits) - 1);
      LResult = (LResult << LBits) + (LValue & LMask);
    } else {
      LResult = (LResult << 8) + (LValue & 0xFF);
    }
    --LCounter;
  }
  return static_cast<std::uint32_t>(LResult);
}

TIdIPAddress* TIdIPAddress::MakeAddressObject(const std::string& AIP) {
  TOwnedPtr<TIdIPAddress> LAddress(new TIdIPAddress());
  bool LErr = true;
  IPv6ToIdIPv6Address(AIP, LAddress->FIPv6, LErr);
  if (!LErr) {
    LAddress->FAddrType = Id_IPv6;
    return LAddress.release();
  }
  std::uint32_t LIPv4 = IPv4ToUInt32(AIP, LErr);
  if (LErr) return nullptr;
  LAddress->FAddrType = Id_IPv4;
  LAddress->FIPv4 = LIPv4;
  return LAddress.release();
}

TIdBytes TIdIPAddress::HToNBytes() const {
  TIdBytes LResult;
  if (FAddrType == Id_IPv6) {
    LResult.resize(16);
    for (size_t i = 0; i < FIPv6.size(); ++i) {
      LResult[2 * i] = static_cast<std::uint8_t>(FIPv6[i] >> 8);
      LResult[2 * i + 1] = static_cast<std::uint8_t>(FIPv6[i] & 0xFF);
    }
  } else {
    LResult.resize(4);
    for (int i = 0; i < 4; ++i)
      LResult[static_cast<size_t>(i)] = static_cast<std::uint8_t>(FIPv4 >> (24 - 8 * i));
  }
  return LResult;
}

std::string TIdIPAddress::GetIPAddress() const {
  return FAddrType == Id_IPv6 ? GetIPv6AsString() : GetIPv4AsString();
}

std::string TIdIPAddress::GetIPv4AsString() const {
  if (FAddrType != Id_IPv4) return std::string();
  std::string LResult;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) LResult += '.';
    LResult += std::to_string((FIPv4 >> (24 - 8 * i)) & 0xFF);
  }
  return LResult;
}

std::string TIdIPAddress::GetIPv6AsString() const {
  if (FAddrType != Id_IPv6) return std::string();
  std::string LResult;
  LResult.reserve(39);
  for (size_t i = 0; i < FIPv6.size(); ++i) {
    if (i > 0) LResult += ':';
    LResult += IntToHex(FIPv6[i], 4);
  }
  return LResult;
}
