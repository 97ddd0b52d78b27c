// A SOCKS 5 proxy on loopback for the tests that go through one: the proxy
// object, set up as most of them want it, in one line.
#pragma once

#include <cstdint>

#include "IdIOHandlerSocket.h"
#include "IdSocks.h"
#include "SysUtils.h"

// SOCKS at 127.0.0.1:APort: version 5 without authentication unless the
// test asks for others. The caller owns it and declares it before the I/O
// handler that uses it, so that it outlives that handler.
inline TOwnedPtr<TIdSocksInfo> UseProxy(std::uint16_t APort, TSocksVersion AVersion = svSocks5,
                                        TSocksAuthentication AAuthentication = saNoAuthentication) {
  TOwnedPtr<TIdSocksInfo> LSocks(TComponent::Create<TIdSocksInfo>());
  LSocks->SetHost("127.0.0.1");
  LSocks->SetPort(APort);
  LSocks->SetVersion(AVersion);
  LSocks->SetAuthentication(AAuthentication);
  return LSocks;
}

// The same, already AHandler's transparent proxy.
inline TOwnedPtr<TIdSocksInfo> UseProxy(TIdIOHandlerSocket* AHandler, std::uint16_t APort) {
  TOwnedPtr<TIdSocksInfo> LSocks = UseProxy(APort);
  AHandler->SetTransparentProxy(LSocks.get());
  return LSocks;
}
