#include "IdSocks.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <utility>

#include "IdIOHandlerStack.h"
#include "IdIPAddress.h"
#include "IdResourceStringsCore.h"
#include "IdSocksAddress.h"
#include "IdTCPClient.h"

namespace {

// The port SOCKS servers listen on unless told otherwise.
constexpr std::uint16_t SocksDefaultPort = 1080;

// Commands and address types of RFC 1928 (the commands are SOCKS 4's too).
constexpr std::uint8_t SocksCmdConnect = 1;
constexpr std::uint8_t SocksCmdBind = 2;
constexpr std::uint8_t SocksCmdUDPAssociate = 3;
using detail::Socks5AddrDomain;
using detail::Socks5AddrIPv4;
using detail::Socks5AddrIPv6;
constexpr std::uint8_t Socks4Granted = 90;
constexpr std::uint8_t Socks5MethodNone = 0;
constexpr std::uint8_t Socks5MethodUserPass = 2;
constexpr std::uint8_t Socks5NoAcceptableMethod = 255;
// RFC 1929 length bytes.
constexpr std::size_t SocksMaxField = 255;

bool IsSocks4(TSocksVersion AVersion) {
  return AVersion == svSocks4 || AVersion == svSocks4A;
}

[[noreturn]] void RaiseUDPNotSupported() {
  throw EIdSocksUDPNotSupportedBySOCKSVersion(RSSocksUDPNotSupported);
}

// ------------------------------------------------------------------ replies

// Exactly ACount bytes, into the start of VReply or (AAppend) after what it
// holds. With ATranslate every failure of the read becomes "Socks server did
// not respond."; without it the handler's own exception passes.
void ReadReply(TIdIOHandler* AIOHandler, TIdBytes& VReply, std::size_t ACount, bool ATranslate,
               bool AAppend = false) {
  if (!ATranslate) {
    AIOHandler->ReadBytes(VReply, static_cast<int>(ACount), AAppend);
    return;
  }
  try {
    AIOHandler->ReadBytes(VReply, static_cast<int>(ACount), AAppend);
  } catch (const EIdDeadlinePassed&) {
    // The whole exchange's time is up, which is news of its own.
    throw;
  } catch (const std::exception&) {
    throw EIdSocksServerRespondError(RSSocksServerRespondError);
  }
}

void CheckSocks4Reply(std::uint8_t ACode) {
  switch (ACode) {
    case Socks4Granted:
      return;
    case 91:
      throw EIdSocksRequestFailed(RSSocksRequestFailed);
    case 92:
      throw EIdSocksRequestServerFailed(RSSocksRequestServerFailed);
    case 93:
      throw EIdSocksRequestIdentFailed(RSSocksRequestIdentFailed);
    default:
      throw EIdSocksUnknownError(RSSocksUnknownError);
  }
}

// RFC 1928: every reply of a SOCKS 5 server carries version 5. Anything else
// is no SOCKS 5 answer at all (a SOCKS 4 server, a stray service), so none
// of its other bytes can be trusted to mean success.
void CheckSocks5Version(std::uint8_t AVersion) {
  if (AVersion != 5) throw EIdSocksServerGeneralError(RSSocksServerGeneralError);
}

void CheckSocks5Reply(std::uint8_t ACode) {
  switch (ACode) {
    case 0:
      return;
    case 1:
      throw EIdSocksServerGeneralError(RSSocksServerGeneralError);
    case 2:
      throw EIdSocksServerPermissionError(RSSocksServerPermissionError);
    case 3:
      throw EIdSocksServerNetUnreachableError(RSSocksServerNetUnreachableError);
    case 4:
      throw EIdSocksServerHostUnreachableError(RSSocksServerHostUnreachableError);
    case 5:
      throw EIdSocksServerConnectionRefusedError(RSSocksServerConnectionRefusedError);
    case 6:
      throw EIdSocksServerTTLExpiredError(RSSocksServerTTLExpiredError);
    case 7:
      throw EIdSocksServerCommandError(RSSocksServerCommandError);
    case 8:
      throw EIdSocksServerAddressError(RSSocksServerAddressError);
    default:
      throw EIdSocksUnknownError(RSSocksUnknownError);
  }
}

std::uint16_t PortAt(const TIdBytes& ABytes, std::size_t AIndex) {
  return static_cast<std::uint16_t>((ABytes[AIndex] << 8) | ABytes[AIndex + 1]);
}

std::string IPv4At(const TIdBytes& ABytes, std::size_t AIndex) {
  return IntToStr(ABytes[AIndex]) + "." + IntToStr(ABytes[AIndex + 1]) + "." + IntToStr(ABytes[AIndex + 2]) +
         "." + IntToStr(ABytes[AIndex + 3]);
}

TIdIPVersion IPVersionFor(const detail::TSocks5Address& AAddress, TIdIPVersion ANameVersion) {
  if (AAddress.AddressType == Socks5AddrIPv4) return Id_IPv4;
  if (AAddress.AddressType == Socks5AddrIPv6) return Id_IPv6;
  return ANameVersion;
}

// Takes the rest of a SOCKS 5 reply whose head is in VReply from the
// connection, exactly as far as the decoder asks, so that nothing after the
// reply's port is consumed. An unknown address type (unless AUnknownAsIPv6
// reads it as IPv6) is refused: its length cannot be known, so nothing after
// it could be trusted to be in step.
detail::TSocks5Address ReadSocks5Address(TIdIOHandler* AIOHandler, TIdBytes& VReply, bool ATranslate,
                                         bool AUnknownAsIPv6 = false) {
  for (;;) {
    detail::TSocks5Decoded LDecoded = detail::DecodeSocks5Address(VReply, AUnknownAsIPv6);
    switch (LDecoded.Status) {
      case detail::sdsComplete:
        return std::move(LDecoded.Address);
      case detail::sdsUnknownType:
        throw EIdSocksUnknownError(RSSocksUnknownError);
      case detail::sdsNeedMore:
        ReadReply(AIOHandler, VReply, LDecoded.Count, ATranslate, true);
        break;
    }
  }
}

// ----------------------------------------------------------------- requests

// True for the plain dotted decimal form of an IPv4 address ("10.0.0.1"),
// with its octets in VOctets. IsIP also takes "063.0.0.1", "0x7f.0.0.1" or
// " 1.2.3.4 ", whose meaning readers disagree on (063 is 51 to inet_aton):
// such a text goes to the proxy as written, so that it reaches the same
// place as the Host header that carries it.
bool IsCanonicalIPv4(const std::string& AHost, std::array<std::uint8_t, 4>& VOctets) {
  if (!detail::TryIPv4Octets(AHost, VOctets)) return false;
  return AHost == IntToStr(VOctets[0]) + "." + IntToStr(VOctets[1]) + "." + IntToStr(VOctets[2]) + "." +
                      IntToStr(VOctets[3]);
}

// The address type and address of AHost as SOCKS 5 sends them: IPv4 and IPv6
// literals as their bytes, anything else as a name for the proxy to resolve.
// The name is never looked up here, and never cut: a longer one than its
// length byte can count is refused.
void AppendSocks5Address(TIdBytes& VBytes, const std::string& AHost) {
  std::array<std::uint8_t, 4> LOctets{};
  if (IsCanonicalIPv4(AHost, LOctets)) {
    VBytes.push_back(Socks5AddrIPv4);
    VBytes.insert(VBytes.end(), LOctets.begin(), LOctets.end());
    return;
  }
  TIdIPv6Address LGroups{};
  bool LError = false;
  IPv6ToIdIPv6Address(AHost, LGroups, LError);
  if (!LError) {
    VBytes.push_back(Socks5AddrIPv6);
    for (std::uint16_t LGroup : LGroups) {
      VBytes.push_back(static_cast<std::uint8_t>(LGroup >> 8));
      VBytes.push_back(static_cast<std::uint8_t>(LGroup & 0xFF));
    }
    return;
  }
  const TIdBytes LName = ToBytes(AHost);
  if (LName.size() > SocksMaxField)
    throw EIdSocksHostNameTooLong(FormatArgs(RSSocksHostNameTooLong, static_cast<int>(LName.size())));
  VBytes.push_back(Socks5AddrDomain);
  VBytes.push_back(static_cast<std::uint8_t>(LName.size()));
  VBytes.insert(VBytes.end(), LName.begin(), LName.end());
}

void AppendPort(TIdBytes& VBytes, std::uint16_t APort) {
  VBytes.push_back(static_cast<std::uint8_t>(APort >> 8));
  VBytes.push_back(static_cast<std::uint8_t>(APort & 0xFF));
}

TIdBytes Socks5Request(std::uint8_t ACommand, const std::string& AHost, std::uint16_t APort) {
  // The longest request (a 255-byte name) is 262 bytes.
  TIdBytes LRequest;
  LRequest.reserve(262);
  LRequest.push_back(5);
  LRequest.push_back(ACommand);
  LRequest.push_back(0);
  AppendSocks5Address(LRequest, AHost);
  AppendPort(LRequest, APort);
  return LRequest;
}

TIdBytes FirstBytes(const std::string& AText, std::size_t ALimit) {
  TIdBytes LBytes = ToBytes(AText);
  if (LBytes.size() > ALimit) LBytes.resize(ALimit);
  return LBytes;
}

// Method negotiation offering the one method of the proxy's Authentication,
// then the RFC 1929 sub-negotiation when that method is username/password.
void NegotiateSocks5(TIdIOHandler* AIOHandler, const TIdSocksInfo& AProxy) {
  const std::uint8_t LMethod =
      AProxy.GetAuthentication() == saUsernamePassword ? Socks5MethodUserPass : Socks5MethodNone;
  AIOHandler->WriteDirect(TIdBytes{5, 1, LMethod});
  TIdBytes LReply;
  ReadReply(AIOHandler, LReply, 2, true);
  CheckSocks5Version(LReply[0]);
  if (LReply[1] == Socks5NoAcceptableMethod || LReply[1] != LMethod)
    throw EIdSocksAuthMethodError(RSSocksAuthMethodError);
  if (LMethod != Socks5MethodUserPass) return;

  const TIdBytes LUser = FirstBytes(AProxy.GetUsername(), SocksMaxField);
  const TIdBytes LPassword = FirstBytes(AProxy.GetPassword(), SocksMaxField);
  TIdBytes LRequest;
  LRequest.reserve(3 + LUser.size() + LPassword.size());
  LRequest.push_back(1);
  LRequest.push_back(static_cast<std::uint8_t>(LUser.size()));
  LRequest.insert(LRequest.end(), LUser.begin(), LUser.end());
  LRequest.push_back(static_cast<std::uint8_t>(LPassword.size()));
  LRequest.insert(LRequest.end(), LPassword.begin(), LPassword.end());
  AIOHandler->WriteDirect(LRequest);
  ReadReply(AIOHandler, LReply, 2, true);
  if (LReply[1] != 0) throw EIdSocksAuthError(RSSocksAuthError);
}

// The SOCKS 4 (or 4A) request, sent in one piece through a write buffer.
void SendSocks4Request(TIdIOHandler* AIOHandler, const TIdSocksInfo& AProxy, std::uint8_t ACommand,
                       const std::string& AHost, std::uint16_t APort) {
  const bool LOpenedHere = !AIOHandler->WriteBufferingActive();
  if (LOpenedHere) AIOHandler->WriteBufferOpen();
  {
    // A request that could not be built leaves nothing in the buffer opened
    // for it, and no buffer either.
    TScopeGuard LCancel([&] {
      if (LOpenedHere) AIOHandler->WriteBufferCancel();
    });
    TIdBytes LRequest{4, ACommand};
    AppendPort(LRequest, APort);
    if (AProxy.GetVersion() == svSocks4A) {
      // 0.0.0.1: "the name follows", for the proxy to resolve.
      LRequest.insert(LRequest.end(), {0, 0, 0, 1});
    } else {
      // ResolveHost gives dotted decimal text (a literal comes back as it is).
      std::array<std::uint8_t, 4> LOctets{};
      detail::TryIPv4Octets(GStack->ResolveHost(AHost, Id_IPv4), LOctets);
      LRequest.insert(LRequest.end(), LOctets.begin(), LOctets.end());
    }
    const IIdTextEncodingPtr LByte = AIOHandler->GetDefStringEncoding();
    const IIdTextEncodingPtr LSource = AIOHandler->GetDefAnsiEncoding();
    AppendBytes(LRequest, ToBytes(AProxy.GetUsername(), LByte, LSource));
    LRequest.push_back(0);
    if (AProxy.GetVersion() == svSocks4A) {
      AppendBytes(LRequest, ToBytes(AHost, LByte, LSource));
      LRequest.push_back(0);
    }
    AIOHandler->Write(LRequest);
    LCancel.Dismiss();
  }
  if (LOpenedHere) {
    AIOHandler->WriteBufferClose();
  } else {
    // The caller's buffer stays open, but the request must leave now: the
    // reply read next would otherwise wait for an answer to bytes never sent.
    AIOHandler->WriteBufferFlush();
  }
}

TIdSocketHandle* BindingOf(TIdIOHandler* AIOHandler) {
  auto* LSocket = dynamic_cast<TIdIOHandlerSocket*>(AIOHandler);
  return LSocket ? LSocket->GetBinding() : nullptr;
}

TIdIPVersion IPVersionOf(TIdIOHandler* AIOHandler) {
  auto* LSocket = dynamic_cast<TIdIOHandlerSocket*>(AIOHandler);
  return LSocket ? LSocket->GetIPVersion() : Id_IPv4;
}

// A bind or listen reply's address as the peer of ABinding; a name is
// resolved with ANameVersion, which it then keeps.
void SetSocks5Peer(TIdSocketHandle* ABinding, const detail::TSocks5Address& AAddress,
                   TIdIPVersion ANameVersion) {
  const TIdIPVersion LVersion = IPVersionFor(AAddress, ANameVersion);
  const std::string LHost = AAddress.AddressType == Socks5AddrDomain
                                ? GStack->ResolveHost(AAddress.Host, ANameVersion)
                                : AAddress.Host;
  if (ABinding) ABinding->SetPeer(LHost, AAddress.Port, LVersion);
}

// Bind's connection: AIOHandler connected straight to AProxy's server by a
// temporary client, AProxy attached to the handler again, then AExchange
// (the request and its first reply). The handler stays open afterwards,
// also when AExchange fails, and keeps its other settings and its work
// target.
void ConnectToProxyServer(TIdSocksInfo* AProxy, TIdIOHandler* AIOHandler,
                          const std::function<void()>& AExchange) {
  auto* LSocket = dynamic_cast<TIdIOHandlerSocket*>(AIOHandler);
  TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
  // The client hands all of its settings to the handler it is given; seed
  // them from the handler so that only the destination changes.
  LClient->SetConnectTimeout(AIOHandler->GetConnectTimeout());
  LClient->SetReadTimeout(AIOHandler->GetReadTimeout());
  if (LSocket) {
    LClient->SetBoundIP(LSocket->GetBoundIP());
    LClient->SetBoundPort(LSocket->GetBoundPort());
    LClient->SetBoundPortMin(LSocket->GetBoundPortMin());
    LClient->SetBoundPortMax(LSocket->GetBoundPortMax());
    LClient->SetReuseSocket(LSocket->GetReuseSocket());
    LClient->SetUseNagle(LSocket->GetUseNagle());
    LClient->SetOnBeforeBind(LSocket->OnBeforeBind);
    LClient->SetOnAfterBind(LSocket->OnAfterBind);
    LClient->SetOnSocketAllocated(LSocket->OnSocketAllocated);
  }
  LClient->SetHost(AProxy->GetHost());
  LClient->SetPort(AProxy->GetPort());
  if (AProxy->GetVersion() == svSocks5) LClient->SetIPVersion(AProxy->GetIPVersion());

  TIdComponent* LWorkTarget = AIOHandler->GetWorkTarget();
  LClient->SetIOHandler(AIOHandler);
  TScopeGuard LRelease([&] {
    LClient->SetIOHandler(nullptr);
    AIOHandler->SetWorkTarget(LWorkTarget);
  });

  if (LSocket && LSocket->TransparentProxyIfAny() == AProxy) {
    // This proxy is the handler's own, often the private copy the handler
    // owns: detaching it would free the very object running here. Disabled
    // for the connect, it makes the handler go straight to the server.
    const TSocksVersion LVersion = AProxy->GetVersion();
    AProxy->SetVersion(svNoSocks);
    TScopeGuard LRestore([&] { AProxy->SetVersion(LVersion); });
    LClient->Connect();
  } else {
    if (LSocket) LSocket->SetTransparentProxy(nullptr);
    // Attached again whether the connect worked or not.
    TScopeGuard LAttach([&] {
      if (LSocket) LSocket->SetTransparentProxy(AProxy);
    });
    LClient->Connect();
  }
  AExchange();
}

// ---------------------------------------------------------------- datagrams

// Byte 2 of a relay header: the fragment number, 0 for a whole datagram.
constexpr std::size_t FragOffset = 2;
// The longest relay header: reserved word, fragment, type, a name of 255
// bytes with its length byte, the port.
constexpr std::size_t MaxRelayHeader = 4 + 1 + SocksMaxField + 2;

// Strips the relay header from ADatagram, names its sender in VPeerIP,
// VPeerPort and VIPVersion, and copies the payload into ABuffer; returns the
// bytes copied. A datagram too short for its whole header has no payload,
// and its sender stays the one the receive saw.
int DeliverDatagram(const TIdBytes& ADatagram, TIdBytes& ABuffer, std::string& VPeerIP,
                    std::uint16_t& VPeerPort, TIdIPVersion& VIPVersion) {
  // Every address type other than 1 and 3 is read as IPv6.
  const detail::TSocks5Decoded LHeader = detail::DecodeSocks5Address(ADatagram, true);
  if (LHeader.Status != detail::sdsComplete) return 0;
  VPeerIP = LHeader.Address.Host;
  VPeerPort = LHeader.Address.Port;
  VIPVersion = IPVersionFor(LHeader.Address, VIPVersion);
  // A payload longer than the caller's buffer is cut off, as a datagram
  // read into a short buffer is.
  const std::size_t LCount = std::min(ADatagram.size() - LHeader.Count, ABuffer.size());
  std::copy_n(ADatagram.begin() + static_cast<std::ptrdiff_t>(LHeader.Count), LCount, ABuffer.begin());
  return static_cast<int>(LCount);
}

}  // namespace

// ------------------------------------------------------------- TIdSocksInfo

void TIdSocksInfo::InitComponent() {
  TIdCustomTransparentProxy::InitComponent();
  FAuthentication = saNoAuthentication;
  FVersion = svNoSocks;
  FUDPControlReadTimeout = IdTimeoutDefault;
  FPort = SocksDefaultPort;
  FUDPSocksAssociation = TComponent::Create<TIdIOHandlerStack>();
}

void TIdSocksInfo::BeforeDestruction() {
  if (!IsDestroying()) FreeAndNil(FUDPSocksAssociation);
  TIdCustomTransparentProxy::BeforeDestruction();
}

TIdSocksInfo::~TIdSocksInfo() {
  FreeAndNil(FUDPSocksAssociation);
}

bool TIdSocksInfo::GetEnabled() {
  return FVersion == svSocks4 || FVersion == svSocks4A || FVersion == svSocks5;
}

void TIdSocksInfo::Assign(TPersistent* ASource) {
  if (auto* LSource = dynamic_cast<TIdSocksInfo*>(ASource)) {
    FAuthentication = LSource->FAuthentication;
    FVersion = LSource->FVersion;
    FUDPControlReadTimeout = LSource->FUDPControlReadTimeout;
  }
  TIdCustomTransparentProxy::Assign(ASource);
}

TIdCustomTransparentProxy* TIdSocksInfo::CreateOfSameClass(TComponent* AOwner) const {
  return Create<TIdSocksInfo>(AOwner);
}

void TIdSocksInfo::MakeConnection(TIdIOHandler* AIOHandler, const std::string& AHost, std::uint16_t APort,
                                  TIdIPVersion /*AIPVersion*/) {
  if (IsSocks4(FVersion)) {
    SendSocks4Request(AIOHandler, *this, SocksCmdConnect, AHost, APort);
    TIdBytes LReply;
    ReadReply(AIOHandler, LReply, 8, false);
    CheckSocks4Reply(LReply[1]);
  } else if (FVersion == svSocks5) {
    // The address type follows from the form of AHost alone. A request that
    // cannot be made is refused before a byte is sent.
    const TIdBytes LRequest = Socks5Request(SocksCmdConnect, AHost, APort);
    NegotiateSocks5(AIOHandler, *this);
    AIOHandler->WriteDirect(LRequest);
    TIdBytes LReply;
    ReadReply(AIOHandler, LReply, 5, true);
    CheckSocks5Version(LReply[0]);
    CheckSocks5Reply(LReply[1]);
    // The fifth byte is the first of the bound address; the rest of it and
    // the port must go too, so that the next byte is the destination's. The
    // bound address itself is of no use here.
    ReadSocks5Address(AIOHandler, LReply, true);
  }
}

void TIdSocksInfo::Bind(TIdIOHandler* AIOHandler, const std::string& AHost, std::uint16_t APort,
                        TIdIPVersion /*AIPVersion*/) {
  if (!GetEnabled()) return;
  ConnectToProxyServer(this, AIOHandler, [&] {
    TIdSocketHandle* LBinding = BindingOf(AIOHandler);
    TIdBytes LReply;
    if (FVersion == svSocks5) {
      const TIdBytes LRequest = Socks5Request(SocksCmdBind, AHost, APort);
      NegotiateSocks5(AIOHandler, *this);
      AIOHandler->Write(LRequest);
      ReadReply(AIOHandler, LReply, 4, true);
      CheckSocks5Version(LReply[0]);
      CheckSocks5Reply(LReply[1]);
      SetSocks5Peer(LBinding, ReadSocks5Address(AIOHandler, LReply, true), IPVersionOf(AIOHandler));
    } else {
      SendSocks4Request(AIOHandler, *this, SocksCmdBind, AHost, APort);
      ReadReply(AIOHandler, LReply, 2, false);
      CheckSocks4Reply(LReply[1]);
      ReadReply(AIOHandler, LReply, 6, true);
      // Where the proxy listens for the peer.
      if (LBinding) LBinding->SetBinding(IPv4At(LReply, 2), PortAt(LReply, 0), Id_IPv4);
    }
  });
}

bool TIdSocksInfo::Listen(TIdIOHandler* AIOHandler, int ATimeout) {
  if (!GetEnabled()) return false;
  // The second reply can come in the same receive as the first and then
  // already waits in the input buffer, where the socket shows nothing.
  if (AIOHandler->InputBufferIsEmpty() && !AIOHandler->Readable(ATimeout)) return false;
  TIdSocketHandle* LBinding = BindingOf(AIOHandler);
  TIdBytes LReply;
  if (FVersion == svSocks5) {
    ReadReply(AIOHandler, LReply, 4, false);
    CheckSocks5Version(LReply[0]);
    CheckSocks5Reply(LReply[1]);
    SetSocks5Peer(LBinding, ReadSocks5Address(AIOHandler, LReply, false, true), IPVersionOf(AIOHandler));
  } else {
    ReadReply(AIOHandler, LReply, 2, false);
    CheckSocks4Reply(LReply[1]);
    ReadReply(AIOHandler, LReply, 6, false);
    // The host that has connected through the proxy.
    if (LBinding) LBinding->SetPeer(IPv4At(LReply, 2), PortAt(LReply, 0), Id_IPv4);
  }
  return true;
}

void TIdSocksInfo::OpenUDP(TIdSocketHandle* AHandle, const std::string& /*AHost*/, std::uint16_t /*APort*/,
                           TIdIPVersion /*AIPVersion*/) {
  if (IsSocks4(FVersion)) RaiseUDPNotSupported();
  if (FVersion != svSocks5) return;
  TIdIOHandlerSocket* LControl = FUDPSocksAssociation;
  LControl->SetHost(FHost);
  LControl->SetPort(FPort);
  LControl->SetIPVersion(FIPVersion);
  LControl->SetReadTimeout(FUDPControlReadTimeout > 0 ? FUDPControlReadTimeout
                                                      : IdUDPControlReadTimeoutDefault);
  // A failed set-up leaves the control connection closed. The failure that
  // ended it is the one the caller hears of, not one of the close.
  TScopeGuard LCloseQuietly([LControl] {
    try {
      LControl->Close();
    } catch (...) {
    }
  });
  LControl->Open();
  NegotiateSocks5(LControl, *this);
  // The datagrams' source is not known yet: any address, any port.
  LControl->Write(Socks5Request(SocksCmdUDPAssociate, FIPVersion == Id_IPv4 ? "0.0.0.0" : "::0", 0));
  TIdBytes LReply;
  ReadReply(LControl, LReply, 2, true);
  CheckSocks5Version(LReply[0]);
  CheckSocks5Reply(LReply[1]);
  ReadReply(LControl, LReply, 2, true, true);
  const detail::TSocks5Address LRelay = ReadSocks5Address(LControl, LReply, true);
  // Proxies often name an unspecified address for the relay; the server
  // itself, as reached on the control connection, is where it listens.
  AHandle->SetPeer(LControl->GetBinding()->GetPeerIP(), LRelay.Port, IPVersionFor(LRelay, FIPVersion));
  AHandle->Connect();
  LCloseQuietly.Dismiss();
}

void TIdSocksInfo::CloseUDP(TIdSocketHandle* /*AHandle*/) {
  if (IsSocks4(FVersion)) RaiseUDPNotSupported();
  if (FVersion == svSocks5) FUDPSocksAssociation->Close();
}

void TIdSocksInfo::SendToUDP(TIdSocketHandle* AHandle, const std::string& AHost, std::uint16_t APort,
                             TIdIPVersion /*AIPVersion*/, const TIdBytes& ABuffer) {
  if (IsSocks4(FVersion)) RaiseUDPNotSupported();
  // Reserved word and fragment 0 (no fragmentation), then the destination.
  TIdBytes LPacket;
  LPacket.reserve(4 + 1 + SocksMaxField + 2 + ABuffer.size());
  LPacket.insert(LPacket.end(), {0, 0, 0});
  AppendSocks5Address(LPacket, AHost);
  AppendPort(LPacket, APort);
  LPacket.insert(LPacket.end(), ABuffer.begin(), ABuffer.end());
  AHandle->Send(LPacket);
}

int TIdSocksInfo::RecvFromUDP(TIdSocketHandle* AHandle, TIdBytes& ABuffer, std::string& VPeerIP,
                              std::uint16_t& VPeerPort, TIdIPVersion& VIPVersion, int AMSec) {
  if (IsSocks4(FVersion)) RaiseUDPNotSupported();
  const bool LLimited = AMSec >= 0;
  const std::uint64_t LStart = Ticks64();
  TIdBytes LDatagram;
  for (;;) {
    int LWait = AMSec;
    if (LLimited) {
      const std::uint64_t LElapsed = GetElapsedTicks64(LStart);
      LWait = LElapsed >= static_cast<std::uint64_t>(AMSec) ? 0 : AMSec - static_cast<int>(LElapsed);
    }
    if (!AHandle->Readable(LWait)) break;
    // Room for the largest relay header besides the caller's payload: a
    // datagram cut inside its header by a short receive buffer would lose
    // its whole payload.
    LDatagram.assign(ABuffer.size() + MaxRelayHeader, 0);
    const int LReceived = AHandle->RecvFrom(LDatagram, VPeerIP, VPeerPort, VIPVersion);
    LDatagram.resize(static_cast<std::size_t>(std::max(LReceived, 0)));
    // A fragment cannot be put together here, so it is dropped and the wait
    // goes on; once the time is up, queued fragments do not prolong it.
    if (LDatagram.size() > FragOffset && LDatagram[FragOffset] != 0) {
      if (LLimited && LWait == 0) break;
      continue;
    }
    return DeliverDatagram(LDatagram, ABuffer, VPeerIP, VPeerPort, VIPVersion);
  }
  VPeerIP.clear();
  VPeerPort = 0;
  VIPVersion = Id_IPv4;
  return 0;
}
