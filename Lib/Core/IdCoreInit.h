// The start-up and shut-down of the connection library; see IdSystemInit.h
// for why registration is explicit. Call after IdSystemInitialize() and
// before any connection is made; IdCoreFinalize() before IdSystemFinalize().
#pragma once

#include "IdSystemInit.h"

// Registers TIdIOHandlerStack as the default I/O handler class, the OpenSSL
// handler as the TLS-capable one that https connections make, and the SOCKS
// client as the proxy that a socket handler makes when its proxy is read
// before one was attached. Calls nest: only the first one does the work.
void IdCoreInitialize();
// Forgets the handler classes and the proxy factory once the last
// IdCoreInitialize() has its matching call.
void IdCoreFinalize();

// Starts the foundation and the connection library for the life of the
// object, in their order, and stops them in the reverse one.
class TIdCoreScope {
 public:
  TIdCoreScope() {
    IdSystemInitialize();
    IdCoreInitialize();
  }
  ~TIdCoreScope() {
    IdCoreFinalize();
    IdSystemFinalize();
  }
  TIdCoreScope(const TIdCoreScope&) = delete;
  TIdCoreScope& operator=(const TIdCoreScope&) = delete;
};
