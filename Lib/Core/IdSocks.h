// The SOCKS client: the transparent proxy kind that a socket I/O handler
// runs right after its TCP connection to the SOCKS server stands. It speaks
// SOCKS 4, 4A and 5 (RFC 1928) with the username/password sub-negotiation
// of RFC 1929: CONNECT for the tunnel, BIND and its second reply for an
// incoming connection, and (SOCKS 5) UDP ASSOCIATE with the relay header.
//
// The object is plain settings for CONNECT: one instance may serve several
// handlers in turn. Only a UDP association keeps a connection of its own.
#pragma once

#include <cstdint>
#include <string>

#include "IdCustomTransparentProxy.h"
#include "IdExceptionCore.h"
#include "IdGlobal.h"
#include "IdIOHandlerSocket.h"
#include "IdStack.h"

enum TSocksAuthentication { saNoAuthentication = 0, saUsernamePassword = 1 };
enum TSocksVersion { svNoSocks = 0, svSocks4 = 1, svSocks4A = 2, svSocks5 = 3 };

// A SOCKS server answers UDP ASSOCIATE (and the method and credential
// exchanges before it) by itself, without reaching any other host, unlike a
// CONNECT, whose answer may wait for a remote host (tor holds one for up to
// two minutes). A minute is ample for a busy server and still ends the wait
// on one that has died or hangs.
inline constexpr int IdUDPControlReadTimeoutDefault = 60000;

class TIdSocksInfo : public TIdCustomTransparentProxy {
 public:
  TSocksAuthentication GetAuthentication() const { return FAuthentication; }
  void SetAuthentication(TSocksAuthentication AValue) { FAuthentication = AValue; }
  TSocksVersion GetVersion() const { return FVersion; }
  void SetVersion(TSocksVersion AValue) { FVersion = AValue; }
  // How long OpenUDP waits for each answer on the association's control
  // connection, in ms. Zero and negative values (the default is
  // IdTimeoutDefault) mean IdUDPControlReadTimeoutDefault: the set-up never
  // waits without limit.
  int GetUDPControlReadTimeout() const { return FUDPControlReadTimeout; }
  void SetUDPControlReadTimeout(int AValue) { FUDPControlReadTimeout = AValue; }

  // True for SOCKS 4, 4A and 5; setting Enabled changes nothing, the
  // version alone decides.
  bool GetEnabled() override;

  // From another TIdSocksInfo: Authentication, Version and
  // UDPControlReadTimeout, then the base settings.
  void Assign(TPersistent* ASource) override;
  TIdCustomTransparentProxy* CreateOfSameClass(TComponent* AOwner) const override;

  // Connects AIOHandler to this proxy's server and asks it to accept one
  // connection from AHost:APort. Where the proxy listens is then in the
  // handler's Binding: its local address and port for SOCKS 4, its peer
  // address and port for SOCKS 5.
  using TIdCustomTransparentProxy::Bind;
  void Bind(TIdIOHandler* AIOHandler, const std::string& AHost, std::uint16_t APort,
            TIdIPVersion AIPVersion = Id_IPv4) override;
  // Waits up to ATimeout ms for the second bind reply; true when it came, and
  // then the handler's Binding has the connected host as its peer.
  bool Listen(TIdIOHandler* AIOHandler, int ATimeout) override;

  // SOCKS 5 only (SOCKS 4 and 4A raise EIdSocksUDPNotSupportedBySOCKSVersion).
  // Sets up an association over a control connection of its own and
  // connects the UDP socket AHandle to the relay. A proxy that does not
  // answer within UDPControlReadTimeout fails it with "Socks server did not
  // respond.", as a silent CONNECT does.
  void OpenUDP(TIdSocketHandle* AHandle, const std::string& AHost = std::string(), std::uint16_t APort = 0,
               TIdIPVersion AIPVersion = Id_IPv4) override;
  // Ends the association by closing its control connection.
  void CloseUDP(TIdSocketHandle* AHandle) override;
  // Waits up to AMSec for one datagram from the relay and copies its
  // payload into ABuffer, never beyond ABuffer's size (a longer payload is
  // cut off); the sender named in the relay header goes to VPeerIP,
  // VPeerPort and VIPVersion. Returns the bytes copied. Fragments (a FRAG
  // byte other than 0) are dropped, as a client that does not reassemble
  // must, and the wait goes on for the next datagram in the time left.
  int RecvFromUDP(TIdSocketHandle* AHandle, TIdBytes& ABuffer, std::string& VPeerIP, std::uint16_t& VPeerPort,
                  TIdIPVersion& VIPVersion, int AMSec = IdTimeoutDefault) override;
  // Sends ABuffer to AHost:APort through the relay, in one datagram.
  void SendToUDP(TIdSocketHandle* AHandle, const std::string& AHost, std::uint16_t APort,
                 TIdIPVersion AIPVersion, const TIdBytes& ABuffer) override;

  void InitComponent() override;
  // Frees the UDP association handler while the object is whole.
  void BeforeDestruction() override;
  ~TIdSocksInfo() override;

 protected:
  void MakeConnection(TIdIOHandler* AIOHandler, const std::string& AHost, std::uint16_t APort,
                      TIdIPVersion AIPVersion = Id_IPv4) override;

 private:
  TSocksAuthentication FAuthentication = saNoAuthentication;
  TSocksVersion FVersion = svNoSocks;
  int FUDPControlReadTimeout = IdTimeoutDefault;
  // The control connection of a UDP association; open only while one is in
  // use.
  TIdIOHandlerSocket* FUDPSocksAssociation = nullptr;
};
