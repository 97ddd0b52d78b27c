/*
 * Decodes a SOCKS 5 address frame without keeping any state between calls: a caller that is told
 * to fetch more calls again with the whole frame from byte 0. The type byte settles the address
 * length, the length settles where the port ends, and only once that end lies inside the buffer
 * are the address and port read. That order matters because the reading helpers index the bytes
 * without checking bounds.
 */
#include "IdSocksAddress.h"

#include "IdIPAddress.h"

namespace detail {

namespace {

std::uint16_t WordAt(const TIdBytes& ABytes, std::size_t AIndex) {
  return static_cast<std::uint16_t>((ABytes[AIndex] << 8) | ABytes[AIndex + 1]);
}

std::string IPv4At(const TIdBytes& ABytes, std::size_t AIndex) {
  return IntToStr(ABytes[AIndex]) + "." + IntToStr(ABytes[AIndex + 1]) + "." + IntToStr(ABytes[AIndex + 2]) +
         "." + IntToStr(ABytes[AIndex + 3]);
}

std::string IPv6At(const TIdBytes& ABytes, std::size_t AIndex) {
  TIdIPv6Address LGroups{};
  for (std::size_t i = 0; i < LGroups.size(); ++i) LGroups[i] = WordAt(ABytes, AIndex + 2 * i);
  TIdIPAddress LAddress;
  LAddress.SetAddrType(Id_IPv6);
  LAddress.SetIPv6(LGroups);
  return LAddress.GetIPv6AsString();
}

// AWant must be greater than AHave, because the unsigned subtraction would otherwise wrap to a
// huge count; each call here follows a test that ensures it.
TSocks5Decoded NeedMore(std::size_t AHave, std::size_t AWant) {
  TSocks5Decoded LResult;
  LResult.Status = sdsNeedMore;
  LResult.Count = AWant - AHave;
  return LResult;
}

constexpr std::size_t AddrStart = Socks5AddrTypeOffset + 1;
constexpr std::size_t PortSize = 2;

}  // namespace

TSocks5Decoded DecodeSocks5Address(const TIdBytes& AFrame, bool AUnknownAsIPv6) {
  const std::size_t LSize = AFrame.size();
  if (LSize < AddrStart) return NeedMore(LSize, AddrStart);

  std::uint8_t LType = AFrame[Socks5AddrTypeOffset];
  if (LType != Socks5AddrIPv4 && LType != Socks5AddrDomain && LType != Socks5AddrIPv6) {
    if (!AUnknownAsIPv6) {
      TSocks5Decoded LResult;
      LResult.Status = sdsUnknownType;
      return LResult;
    }
    // From here on the frame is treated as type 4, so it needs 22 bytes and the result reports 4,
    // not the byte received.
    LType = Socks5AddrIPv6;
  }

  // Where the address's own bytes begin and how many there are.
  std::size_t LFirst = AddrStart;
  std::size_t LLength;
  if (LType == Socks5AddrIPv4) {
    LLength = 4;
  } else if (LType == Socks5AddrIPv6) {
    LLength = 16;
  } else {
    // The length byte has to come before the name's end can be known.
    if (LSize < AddrStart + 1) return NeedMore(LSize, AddrStart + 1);
    // A name of 11 bytes gives LFirst 5 and LEnd 5 + 11 + 2 = 18. Zero is accepted too: the frame
    // then ends at 7 and Host stays empty.
    LLength = AFrame[AddrStart];
    LFirst = AddrStart + 1;
  }
  const std::size_t LEnd = LFirst + LLength + PortSize;
  if (LSize < LEnd) return NeedMore(LSize, LEnd);

  TSocks5Decoded LResult;
  LResult.Status = sdsComplete;
  LResult.Count = LEnd;
  LResult.Address.AddressType = LType;
  LResult.Address.Port = WordAt(AFrame, LFirst + LLength);
  if (LType == Socks5AddrIPv4) {
    LResult.Address.Host = IPv4At(AFrame, LFirst);
  } else if (LType == Socks5AddrIPv6) {
    LResult.Address.Host = IPv6At(AFrame, LFirst);
  } else {
    const auto LName = AFrame.begin() + static_cast<std::ptrdiff_t>(LFirst);
    LResult.Address.Host.assign(LName, LName + static_cast<std::ptrdiff_t>(LLength));
  }
  return LResult;
}

}  // namespace detail
