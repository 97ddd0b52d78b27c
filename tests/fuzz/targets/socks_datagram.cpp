// The SOCKS 5 address decoder, and the relay header of datagrams received
// through a UDP association over real loopback sockets.
//
// Input: a flags byte (bit 0: unknown address types read as IPv6), a byte
// giving the size of the receiving buffer, then the datagram (the first
// bytes of a reply, for the decoder).
//
// Properties:
// - the decoder, fed as a reader feeds it (the 4 head bytes, then exactly
//   as many more as it asks for), ends with the same result as with all the
//   bytes at once and has taken exactly the frame's length, never a byte
//   more: 10 for IPv4, 7 plus the name's length for a name, 22 for IPv6
//   (and for unknown types when they are read as IPv6);
// - the address text is dotted decimal, eight groups of four upper-case
//   hexadecimal digits, or the name's bytes, and the port is the two bytes
//   after it, most significant first;
// - a received datagram gives as payload exactly the bytes after its header,
//   cut to the caller's buffer, and names the sender of the header; a
//   fragment is dropped; a datagram too short for its header gives nothing
//   and leaves the sender as the socket saw it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "IdSocketHandle.h"
#include "IdSocks.h"
#include "IdSocksAddress.h"

namespace {

TIdSocketHandle* GHandle = nullptr;
TIdSocksInfo* GProxy = nullptr;
int GSender = -1;
std::uint16_t GSenderPort = 0;

struct TFrame {
  std::size_t Length = 0;  // 0: not known (unknown type, not read as IPv6)
  std::uint8_t Type = 0;
  std::string Host;
  std::uint16_t Port = 0;
};

// The frame as RFC 1928 lays it out; ABytes holds at least the 4 head bytes.
TFrame FrameOf(const std::string& ABytes, bool AUnknownAsIPv6) {
  TFrame F;
  auto B = [&](std::size_t i) { return static_cast<unsigned char>(ABytes[i]); };
  std::uint8_t LType = B(3);
  if (LType != 1 && LType != 3 && LType != 4) {
    if (!AUnknownAsIPv6) return F;
    LType = 4;
  }
  F.Type = LType;
  std::size_t LAddress = 4, LCount = 4;
  if (LType == 4) LCount = 16;
  if (LType == 3) {
    if (ABytes.size() < 5) return F;
    LAddress = 5;
    LCount = B(4);
  }
  F.Length = LAddress + LCount + 2;
  if (ABytes.size() < F.Length) return F;
  char LText[8];
  if (LType == 1) {
    F.Host = std::to_string(B(4)) + "." + std::to_string(B(5)) + "." + std::to_string(B(6)) + "." +
             std::to_string(B(7));
  } else if (LType == 4) {
    for (int g = 0; g < 8; ++g) {
      std::snprintf(LText, sizeof LText, "%04X", (B(4 + 2 * g) << 8) | B(5 + 2 * g));
      F.Host += (g ? ":" : "") + std::string(LText);
    }
  } else {
    F.Host = ABytes.substr(5, LCount);
  }
  F.Port = static_cast<std::uint16_t>((B(LAddress + LCount) << 8) | B(LAddress + LCount + 1));
  return F;
}

void CheckDecoder(const std::string& ABytes, bool AUnknownAsIPv6) {
  const TIdBytes LAll(ABytes.begin(), ABytes.end());
  const detail::TSocks5Decoded LWhole = detail::DecodeSocks5Address(LAll, AUnknownAsIPv6);
  if (ABytes.size() < 4) {
    FUZZ_CHECK(LWhole.Status == detail::sdsNeedMore && LWhole.Count == 4 - ABytes.size(),
               "head not asked for");
    return;
  }
  const TFrame F = FrameOf(ABytes, AUnknownAsIPv6);
  if (F.Type == 0) {
    FUZZ_CHECK(LWhole.Status == detail::sdsUnknownType,
               "unknown type " + std::to_string(ABytes[3]) + " accepted");
    return;
  }
  // As a reader feeds it.
  TIdBytes LFed(LAll.begin(), LAll.begin() + 4);
  detail::TSocks5Decoded LStep;
  for (;;) {
    LStep = detail::DecodeSocks5Address(LFed, AUnknownAsIPv6);
    if (LStep.Status != detail::sdsNeedMore) break;
    FUZZ_CHECK(LStep.Count > 0, "asked for nothing more");
    if (LFed.size() + LStep.Count > LAll.size()) break;
    LFed.insert(LFed.end(), LAll.begin() + static_cast<std::ptrdiff_t>(LFed.size()),
                LAll.begin() + static_cast<std::ptrdiff_t>(LFed.size() + LStep.Count));
  }
  if (F.Length == 0 || ABytes.size() < F.Length) {
    FUZZ_CHECK(LWhole.Status == detail::sdsNeedMore && LStep.Status == detail::sdsNeedMore,
               "a frame cut short is complete: " + fuzz::Shown(ABytes));
    FUZZ_CHECK(LFed.size() <= F.Length || F.Length == 0, "asked beyond the frame");
    return;
  }
  FUZZ_CHECK(LStep.Status == detail::sdsComplete && LWhole.Status == detail::sdsComplete,
             fuzz::Shown(ABytes));
  FUZZ_CHECK(LFed.size() == F.Length && LStep.Count == F.Length && LWhole.Count == F.Length,
             "took " + std::to_string(LFed.size()) + " bytes of a frame of " + std::to_string(F.Length));
  for (const detail::TSocks5Decoded* D : {static_cast<const detail::TSocks5Decoded*>(&LStep), &LWhole})
    FUZZ_CHECK(D->Address.AddressType == F.Type && D->Address.Host == F.Host && D->Address.Port == F.Port,
               "decoded " + fuzz::Shown(D->Address.Host) + ":" + std::to_string(D->Address.Port) + " type " +
                   std::to_string(D->Address.AddressType) + ", the frame holds " + fuzz::Shown(F.Host) + ":" +
                   std::to_string(F.Port));
}

void CheckDatagram(const std::string& ADatagram, std::size_t ABufferSize) {
  sockaddr_in LTo{};
  LTo.sin_family = AF_INET;
  LTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  LTo.sin_port = htons(GHandle->GetPort());
  if (::sendto(GSender, ADatagram.data(), ADatagram.size(), 0, reinterpret_cast<sockaddr*>(&LTo),
               sizeof LTo) != static_cast<ssize_t>(ADatagram.size()))
    return;
  TIdBytes LBuffer(ABufferSize, 0xEE);
  std::string LIP = "junk";
  std::uint16_t LPort = 1;
  TIdIPVersion LVersion = Id_IPv6;
  const int LCount = GProxy->RecvFromUDP(GHandle, LBuffer, LIP, LPort, LVersion, 0);
  const std::string LShown = fuzz::Shown(ADatagram);
  if (ADatagram.size() > 2 && ADatagram[2] != 0) {
    FUZZ_CHECK(LCount == 0 && LIP.empty() && LPort == 0 && LVersion == Id_IPv4,
               "a fragment was delivered: " + LShown);
    return;
  }
  const TFrame F = ADatagram.size() >= 4 ? FrameOf(ADatagram, true) : TFrame{};
  if (F.Length == 0 || ADatagram.size() < F.Length) {
    FUZZ_CHECK(LCount == 0, "a datagram without its whole header gave a payload: " + LShown);
    FUZZ_CHECK(LIP == "127.0.0.1" && LPort == GSenderPort && LVersion == Id_IPv4,
               "a datagram without its whole header changed the sender: " + LIP);
    return;
  }
  const std::size_t LPayload = std::min(ADatagram.size() - F.Length, ABufferSize);
  FUZZ_CHECK(LCount == static_cast<int>(LPayload), "payload of " + std::to_string(LCount) +
                                                       " bytes, expected " + std::to_string(LPayload) +
                                                       " of " + LShown);
  FUZZ_CHECK(std::string(LBuffer.begin(), LBuffer.begin() + LCount) == ADatagram.substr(F.Length, LPayload),
             "payload differs: " + LShown);
  for (std::size_t i = LPayload; i < ABufferSize; ++i)
    FUZZ_CHECK(LBuffer[i] == 0xEE, "written beyond the payload");
  const TIdIPVersion LExpectedVersion = F.Type == 1 ? Id_IPv4 : F.Type == 4 ? Id_IPv6 : Id_IPv4;
  FUZZ_CHECK(LIP == F.Host && LPort == F.Port && LVersion == LExpectedVersion,
             "sender " + fuzz::Shown(LIP) + ":" + std::to_string(LPort) + ", the header names " +
                 fuzz::Shown(F.Host) + ":" + std::to_string(F.Port));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  GHandle = new TIdSocketHandle();
  GHandle->AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  GHandle->SetBinding("127.0.0.1", 0);
  GHandle->Bind();
  GProxy = TComponent::Create<TIdSocksInfo>();
  GProxy->SetVersion(svSocks5);
  GSender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t LLength = sizeof LAddr;
  if (GSender < 0 || ::bind(GSender, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
      ::getsockname(GSender, reinterpret_cast<sockaddr*>(&LAddr), &LLength) != 0)
    fuzz::Fail(__FILE__, __LINE__, "no loopback UDP socket");
  GSenderPort = ntohs(LAddr.sin_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const bool LUnknownAsIPv6 = (R.Byte() & 1) != 0;
  const std::size_t LBufferSize = R.Byte();
  const std::string LBytes = R.Take(2048);
  FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] {
    CheckDecoder(LBytes, LUnknownAsIPv6);
    CheckDatagram(LBytes, LBufferSize);
  });
  return 0;
}
