// The transparent proxy base: a component that a socket I/O handler calls
// right after its TCP connection to the proxy server stands, so that the
// proxy protocol can open a tunnel to the real destination over that same
// connection. Proxy kinds (the SOCKS client) derive from it.
#pragma once

#include <cstdint>
#include <string>

#include "IdComponent.h"
#include "IdExceptionCore.h"
#include "IdGlobal.h"
#include "IdStack.h"

class TIdIOHandler;
class TIdSocketHandle;

class TIdCustomTransparentProxy : public TIdComponent {
 public:
  const std::string& GetHost() const { return FHost; }
  void SetHost(const std::string& AValue) { FHost = AValue; }
  const std::string& GetPassword() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }
  std::uint16_t GetPort() const { return FPort; }
  void SetPort(std::uint16_t AValue) { FPort = AValue; }
  TIdIPVersion GetIPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
  const std::string& GetUsername() const { return FUsername; }
  void SetUsername(const std::string& AValue) { FUsername = AValue; }
  TIdCustomTransparentProxy* GetChainedProxy() const { return FChainedProxy; }
  // Raises EIdTransparentProxyCircularLink, changing nothing, when this
  // proxy is part of the chain that starts at AValue.
  void SetChainedProxy(TIdCustomTransparentProxy* AValue);

  // Whether the proxy is to be used; each proxy kind decides.
  virtual bool GetEnabled() = 0;
  virtual void SetEnabled(bool AValue);
  bool Enabled() { return GetEnabled(); }

  // Opens the tunnel to AHost:APort over AIOHandler, which is already
  // connected to this proxy's server (or to the tunnel of the proxy before
  // it in a chain).
  void Connect(TIdIOHandler* AIOHandler, const std::string& AHost, std::uint16_t APort,
               TIdIPVersion AIPVersion = Id_IPv4);

  // Datagram relaying and listening; the base supports neither.
  // Note for proxy kinds: overriding one overload of Bind hides the other;
  // bring it back with "using TIdCustomTransparentProxy::Bind;".
  virtual void OpenUDP(TIdSocketHandle* AHandle, const std::string& AHost = std::string(),
                       std::uint16_t APort = 0, TIdIPVersion AIPVersion = Id_IPv4);
  virtual void CloseUDP(TIdSocketHandle* AHandle);
  virtual int RecvFromUDP(TIdSocketHandle* AHandle, TIdBytes& ABuffer, std::string& VPeerIP,
                          std::uint16_t& VPeerPort, TIdIPVersion& VIPVersion, int AMSec = IdTimeoutDefault);
  virtual void SendToUDP(TIdSocketHandle* AHandle, const std::string& AHost, std::uint16_t APort,
                         TIdIPVersion AIPVersion, const TIdBytes& ABuffer);
  virtual void Bind(TIdIOHandler* AIOHandler, const std::string& AHost, std::uint16_t APort,
                    TIdIPVersion AIPVersion = Id_IPv4);
  // Bind on any IPv4 address.
  void Bind(TIdIOHandler* AIOHandler, std::uint16_t APort);
  virtual bool Listen(TIdIOHandler* AIOHandler, int ATimeout);

  // Copies Host, Password, Port, IPVersion and Username from another proxy,
  // never the chain; anything else is the assignment error.
  void Assign(TPersistent* ASource) override;

  // A new, default-initialised proxy of this object's own class, owned by
  // AOwner. A socket handler makes its private copy of an ownerless proxy
  // with it, so every proxy kind provides it (usually
  // "return Create<TMyProxy>(AOwner);").
  virtual TIdCustomTransparentProxy* CreateOfSameClass(TComponent* AOwner) const = 0;

  void InitComponent() override;

 protected:
  // Speaks the proxy protocol over AIOHandler until the server has opened
  // the tunnel to AHost:APort.
  virtual void MakeConnection(TIdIOHandler* AIOHandler, const std::string& AHost, std::uint16_t APort,
                              TIdIPVersion AIPVersion = Id_IPv4) = 0;

  void Notification(TComponent* AComponent, TOperation AOperation) override;

  std::string FHost;
  std::string FPassword;
  std::uint16_t FPort = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  std::string FUsername;
  TIdCustomTransparentProxy* FChainedProxy = nullptr;
};

namespace detail {
// The proxy kind that a socket handler makes when its TransparentProxy is
// read before one was attached: the SOCKS client, whose unit installs its
// factory while the program starts. Null until then.
using TIdTransparentProxyFactory = TIdCustomTransparentProxy* (*)(TComponent* AOwner);
void SetDefaultTransparentProxyFactory(TIdTransparentProxyFactory AFactory);
TIdTransparentProxyFactory DefaultTransparentProxyFactory();
}  // namespace detail
