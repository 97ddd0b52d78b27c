/*
 * Builds the tunnel through one proxy or a chain of them, over a connection that the I/O handler
 * has already made. Connect drives it: each link has its own MakeConnection reach the next enabled
 * link, and the last one reaches the destination. The chain is a list of unowned pointers, kept
 * free of loops by SetChainedProxy and of dead objects by Notification. Datagram and listening
 * calls raise here until a proxy kind overrides them.
 */
#include "IdCustomTransparentProxy.h"

#include "IdResourceStringsCore.h"

namespace {
detail::TIdTransparentProxyFactory& DefaultFactorySlot() {
  // Function-local, so that a unit installing its factory while the program
  // starts never meets an uninitialised slot.
  static detail::TIdTransparentProxyFactory LFactory = nullptr;
  return LFactory;
}
}  // namespace

void detail::SetDefaultTransparentProxyFactory(TIdTransparentProxyFactory AFactory) {
  DefaultFactorySlot() = AFactory;
}

detail::TIdTransparentProxyFactory detail::DefaultTransparentProxyFactory() {
  return DefaultFactorySlot();
}

void TIdCustomTransparentProxy::InitComponent() {
  TIdComponent::InitComponent();
  FIPVersion = Id_IPv4;
}

void TIdCustomTransparentProxy::SetEnabled(bool /*AValue*/) {}

void TIdCustomTransparentProxy::SetChainedProxy(TIdCustomTransparentProxy* AValue) {
  // Setting the same proxy again must not register for its removal twice.
  if (AValue == FChainedProxy) return;
  // Walk the whole chain first, so that a refused link changes nothing.
  for (TIdCustomTransparentProxy* LNext = AValue; LNext; LNext = LNext->GetChainedProxy()) {
    // With A chained to B, giving B the chain A walks A, then B, and meets B itself, so it is
    // refused. Connect would otherwise recurse without end.
    if (LNext == this)
      throw EIdTransparentProxyCircularLink(FormatArgs(RSInterceptCircularLink, ClassName()));
  }
  FChainedProxy = AValue;
  // Asks to be told when the chained proxy is freed; Notification then clears the pointer.
  if (FChainedProxy) FChainedProxy->FreeNotification(this);
}

void TIdCustomTransparentProxy::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent == FChainedProxy) FChainedProxy = nullptr;
  TIdComponent::Notification(AComponent, AOperation);
}

void TIdCustomTransparentProxy::Connect(TIdIOHandler* AIOHandler, const std::string& AHost,
                                        std::uint16_t APort, TIdIPVersion AIPVersion) {
  TIdCustomTransparentProxy* LNext = FChainedProxy;
  if (LNext && LNext->GetEnabled()) {
    // This proxy's tunnel leads to the next proxy, which then goes on
    // towards the destination (and may chain further).
    MakeConnection(AIOHandler, LNext->GetHost(), LNext->GetPort(), Id_IPv4);
    // With A chained to B, A tunnels to B's host and port, then B opens the destination through
    // that tunnel. A disabled B is skipped together with whatever is chained behind it.
    LNext->Connect(AIOHandler, AHost, APort, AIPVersion);
  } else {
    MakeConnection(AIOHandler, AHost, APort, AIPVersion);
  }
}

void TIdCustomTransparentProxy::Assign(TPersistent* ASource) {
  // A source that is no proxy, or null, fails the cast and is left to the base class.
  auto* LSource = dynamic_cast<TIdCustomTransparentProxy*>(ASource);
  if (!LSource) {
    TIdComponent::Assign(ASource);
    return;
  }
  FHost = LSource->FHost;
  FPassword = LSource->FPassword;
  FPort = LSource->FPort;
  FIPVersion = LSource->FIPVersion;
  FUsername = LSource->FUsername;
}

void TIdCustomTransparentProxy::OpenUDP(TIdSocketHandle* /*AHandle*/, const std::string& /*AHost*/,
                                        std::uint16_t /*APort*/, TIdIPVersion /*AIPVersion*/) {
  throw EIdTransparentProxyUDPNotSupported(RSTransparentProxyCanNotSupportUDP);
}

void TIdCustomTransparentProxy::CloseUDP(TIdSocketHandle* /*AHandle*/) {
  throw EIdTransparentProxyUDPNotSupported(RSTransparentProxyCanNotSupportUDP);
}

int TIdCustomTransparentProxy::RecvFromUDP(TIdSocketHandle* /*AHandle*/, TIdBytes& /*ABuffer*/,
                                           std::string& /*VPeerIP*/, std::uint16_t& /*VPeerPort*/,
                                           TIdIPVersion& /*VIPVersion*/, int /*AMSec*/) {
  throw EIdTransparentProxyUDPNotSupported(RSTransparentProxyCanNotSupportUDP);
}

void TIdCustomTransparentProxy::SendToUDP(TIdSocketHandle* /*AHandle*/, const std::string& /*AHost*/,
                                          std::uint16_t /*APort*/, TIdIPVersion /*AIPVersion*/,
                                          const TIdBytes& /*ABuffer*/) {
  throw EIdTransparentProxyUDPNotSupported(RSTransparentProxyCanNotSupportUDP);
}

void TIdCustomTransparentProxy::Bind(TIdIOHandler* /*AIOHandler*/, const std::string& /*AHost*/,
                                     std::uint16_t /*APort*/, TIdIPVersion /*AIPVersion*/) {
  throw EIdTransparentProxyCantBind(RSTransparentProxyCannotBind);
}

void TIdCustomTransparentProxy::Bind(TIdIOHandler* AIOHandler, std::uint16_t APort) {
  // Goes to the virtual four-argument Bind, so a proxy kind that overrides that one serves this
  // call too.
  Bind(AIOHandler, "0.0.0.0", APort, Id_IPv4);
}

bool TIdCustomTransparentProxy::Listen(TIdIOHandler* /*AIOHandler*/, int /*ATimeout*/) {
  throw EIdTransparentProxyCantBind(RSTransparentProxyCannotBind);
}
