// The base of every TLS-capable socket handler. A connection that needs TLS
// looks for a handler of this kind (attached, or made from the handler
// registry) and only ever talks to it through this interface, so a concrete
// TLS handler slots in by deriving from it and registering its class:
//
//   TIdIOHandler::RegisterIOHandler<TMyTLSHandler>();
//
// In pass-through mode the handler moves the bytes unchanged, exactly like
// the plain stack handler; that is how a proxy tunnel is set up in the clear
// before TLS starts over it.
#pragma once

#include <string>

#include "IdIOHandlerStack.h"

// Raised when a connection needs a handler of a kind it does not have.
class EIdIOHandlerPropInvalid : public EIdException {
 public:
  using EIdException::EIdException;
};

// Raised by a TLS handler for a failed handshake or a broken TLS record; the
// connection is closed before it reaches the caller.
class EIdSSLProtocolError : public EIdException {
 public:
  using EIdException::EIdException;
};

class TIdSSLIOHandlerSocketBase : public TIdIOHandlerStack {
 public:
  // True: no TLS, the bytes pass as they are. Switching it off on an open
  // connection starts TLS at once (StartSSL); on a closed one, TLS starts
  // right after the next connect.
  bool GetPassThrough() const { return FPassThrough; }
  virtual void SetPassThrough(bool AValue);
  // The URL whose host the peer's certificate must name.
  const std::string& GetURIToCheck() const { return FURIToCheck; }
  virtual void SetURIToCheck(const std::string& AValue) { FURIToCheck = AValue; }

  // The TLS handshake over the connected socket. A concrete handler reads
  // and writes through its own record layer from then on. Bytes already in
  // the input buffer when it is called (read together with a proxy's reply)
  // belong to the server's TLS stream: the handshake must take them first,
  // in order, and none of them may reach a reader as data, or a proxy could
  // pass off plain text as the server's verified answer.
  virtual void StartSSL() = 0;

  void InitComponent() override;

 protected:
  // Connects (through the transparent proxy, when there is one), then starts
  // TLS unless the handler passes the bytes through.
  void ConnectClient() override;

  bool FPassThrough = true;
  std::string FURIToCheck;
};

// A new handler of the newest registered TLS-capable class, without an
// owner; none when no such class is installed.
TIdSSLIOHandlerSocketBase* MakeDefaultSSLIOHandler();
