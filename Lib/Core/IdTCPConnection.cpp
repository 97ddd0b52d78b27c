#include "IdTCPConnection.h"

#include "IdExceptionCore.h"
#include "IdResourceStringsCore.h"

void TIdTCPConnection::InitComponent() {
  TIdComponent::InitComponent();
}

void TIdTCPConnection::BeforeDestruction() {
  if (!IsDestroying() && FIOHandler) {
    // A failing intercept must not stop the destruction.
    try {
      FIOHandler->Close();
    } catch (const std::exception&) {
    }
    SetIOHandler(nullptr);
  }
  TIdComponent::BeforeDestruction();
}

bool TIdTCPConnection::Connected() {
  return FIOHandler && FIOHandler->Connected();
}

void TIdTCPConnection::CheckConnected() {
  if (!FIOHandler) throw EIdNotConnected(RSNotConnected);
}

void TIdTCPConnection::CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected) {
  if (FIOHandler) {
    FIOHandler->CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  } else if (ARaiseExceptionIfDisconnected) {
    throw EIdException(RSNotConnected);
  }
}

void TIdTCPConnection::CreateIOHandler(const TIdIOHandlerClass& ABaseType) {
  if (Connected()) throw EIdException(RSIOHandlerCannotChange);
  if (ABaseType)
    SetIOHandler(TIdIOHandler::MakeIOHandler(ABaseType, this));
  else
    SetIOHandler(TIdIOHandler::MakeDefaultIOHandler(this));
  FManagedIOHandler = true;
}

TIdConnectionIntercept* TIdTCPConnection::GetIntercept() const {
  return FIOHandler ? FIOHandler->GetIntercept() : FIntercept;
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue) {
  if (FIOHandler && FIOHandler->GetIntercept() && FIOHandler->GetIntercept() != AValue)
    throw EIdException(RSInterceptIsDifferent);
  FIntercept = AValue;
  if (FIntercept) FIntercept->FreeNotification(this);
  if (FIOHandler) FIOHandler->SetIntercept(AValue);
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* AHandler) {
  if (AHandler == FIOHandler) return;
  if (AHandler && FIntercept && AHandler->GetIntercept() && AHandler->GetIntercept() != FIntercept)
    throw EIdException(RSInterceptIsDifferent);

  if (FIOHandler) {
    if (FManagedIOHandler) {
      FManagedIOHandler = false;
      FreeAndNil(FIOHandler);
    } else {
      FIOHandler->SetWorkTarget(nullptr);
    }
  }
  FSocket = nullptr;

  if (AHandler) {
    AHandler->FreeNotification(this);
    // The handler's progress is reported as the connection's.
    AHandler->SetWorkTarget(this);
    if (FIntercept) AHandler->SetIntercept(FIntercept);
    FSocket = dynamic_cast<TIdIOHandlerSocket*>(AHandler);
  }
  FIOHandler = AHandler;
}

void TIdTCPConnection::Disconnect() {
  Disconnect(true);
}

void TIdTCPConnection::Disconnect(bool ANotifyPeer) {
  if (ANotifyPeer) {
    // A goodbye that fails must not stop the close below.
    try {
      if (Connected()) DisconnectNotifyPeer();
    } catch (...) {
    }
  }
  // The handler is closed whatever the socket's state: a connection that
  // failed with an error still has an open handler to release.
  if (!FIOHandler) return;
  if (FIOHandler->GetOpened()) {
    DoStatus(hsDisconnecting);
    FIOHandler->Close();
    DoOnDisconnected();
    DoStatus(hsDisconnected);
  }
  // Unread input belongs to the connection just ended. Left behind, it would
  // keep the client counting as connected, and the next Connect would fail
  // with "Already connected.".
  FIOHandler->GetInputBuffer()->Clear();
}

void TIdTCPConnection::DoOnDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

void TIdTCPConnection::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent) {
    if (AComponent == FIntercept) {
      FIntercept = nullptr;
    } else if (AComponent == FIOHandler) {
      FIOHandler = nullptr;
      FSocket = nullptr;
      FManagedIOHandler = false;
    }
  }
  TIdComponent::Notification(AComponent, AOperation);
}
