#include "IdIntercept.h"

#include "IdExceptionCore.h"
#include "IdResourceStringsCore.h"

void TIdConnectionIntercept::InitComponent() {
  TIdBaseComponent::InitComponent();
  FIsClient = true;
}

void TIdConnectionIntercept::SetIntercept(TIdConnectionIntercept* AValue) {
  if (AValue == FIntercept) return;
  // A link that is already part of the new chain would make every pass
  // through the chain endless.
  for (TIdConnectionIntercept* LNext = AValue; LNext; LNext = LNext->FIntercept) {
    if (LNext == this) {
      throw EIdInterceptCircularLink(FormatArgs(RSInterceptCircularLink, ClassName()));
    }
  }
  if (FIntercept) RemoveFreeNotification(FIntercept);
  FIntercept = AValue;
  if (FIntercept) FreeNotification(FIntercept);
}

void TIdConnectionIntercept::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent) {
    if (AComponent == FIntercept) FIntercept = nullptr;
    if (AComponent == FConnection) FConnection = nullptr;
  }
  TIdBaseComponent::Notification(AComponent, AOperation);
}

void TIdConnectionIntercept::Connect(TComponent* AConnection) {
  FConnection = AConnection;
  // A connection can be freed without closing its handler (one whose handler
  // was taken from it first), so no Disconnect would clear the link. The
  // registration is not undone on Disconnect: the same pair may also carry
  // the connection's own link to this intercept.
  if (FConnection) FConnection->FreeNotification(this);
  if (OnConnect) OnConnect(this);
  if (FIntercept) FIntercept->Connect(AConnection);
}

void TIdConnectionIntercept::Disconnect() {
  if (FIntercept) FIntercept->Disconnect();
  if (OnDisconnect) OnDisconnect(this);
  FConnection = nullptr;
}

void TIdConnectionIntercept::Send(TIdBytes& ABuffer) {
  if (OnSend) OnSend(this, ABuffer);
  if (FIntercept) FIntercept->Send(ABuffer);
}

void TIdConnectionIntercept::Receive(TIdBytes& ABuffer) {
  if (FIntercept) FIntercept->Receive(ABuffer);
  if (OnReceive) OnReceive(this, ABuffer);
}
