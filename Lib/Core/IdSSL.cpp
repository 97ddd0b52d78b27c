/*
 * Decides when TLS starts: right after a connect if pass-through is off, or at once when it is
 * switched off on an open connection. Handlers begin in pass-through.
 */
#include "IdSSL.h"

void TIdSSLIOHandlerSocketBase::InitComponent() {
  TIdIOHandlerStack::InitComponent();
  FPassThrough = true;
}

void TIdSSLIOHandlerSocketBase::SetPassThrough(bool AValue) {
  // Setting the same value again must not start a second handshake over a running session.
  if (FPassThrough == AValue) return;
  FPassThrough = AValue;
  if (!FPassThrough && BindingAllocated()) StartSSL();
}

void TIdSSLIOHandlerSocketBase::ConnectClient() {
  TIdIOHandlerStack::ConnectClient();
  if (!FPassThrough) StartSSL();
}

TIdSSLIOHandlerSocketBase* MakeDefaultSSLIOHandler() {
  return TIdIOHandler::TryMakeIOHandler<TIdSSLIOHandlerSocketBase>();
}
