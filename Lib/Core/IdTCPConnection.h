// A connection that talks through one I/O handler: linking, owning and
// closing the handler, and disconnecting.
//
// The reply objects and the numbered-reply command machinery of line-based
// protocols are not built: nothing in this program exchanges numbered
// replies.
#pragma once

#include <functional>
#include <string>

#include "IdComponent.h"
#include "IdIOHandler.h"
#include "IdIOHandlerSocket.h"
#include "IdIntercept.h"

// A connection event; the sender is the connection.
using TIdConnectionNotifyEvent = std::function<void(TObject* ASender)>;

class TIdTCPConnection : public TIdComponent {
 public:
  TIdIOHandler* GetIOHandler() const { return FIOHandler; }
  // Links AHandler (none detaches). A managed handler that is replaced is
  // freed; a caller's handler is only detached.
  virtual void SetIOHandler(TIdIOHandler* AHandler);
  // The same object as IOHandler when that is a socket handler, else none.
  TIdIOHandlerSocket* GetSocket() const { return FSocket; }
  // True when the connection made the handler itself and frees it.
  bool GetManagedIOHandler() const { return FManagedIOHandler; }
  void SetManagedIOHandler(bool AValue) { FManagedIOHandler = AValue; }

  // The handler's intercept when there is a handler, else the connection's.
  virtual TIdConnectionIntercept* GetIntercept() const;
  virtual void SetIntercept(TIdConnectionIntercept* AValue);

  // Fired after Disconnect has closed the handler.
  TIdConnectionNotifyEvent OnDisconnected;

  // False without a handler, else the handler's Connected.
  virtual bool Connected();
  // Disconnect(true).
  void Disconnect();
  // Says goodbye to the peer when asked to and still connected (errors of
  // that are swallowed), then closes an open handler with status reports.
  // Note for subclasses: an override hides Disconnect(); bring it back with
  // "using TIdTCPConnection::Disconnect;".
  virtual void Disconnect(bool ANotifyPeer);
  // Does nothing here; protocols override it to say goodbye.
  virtual void DisconnectNotifyPeer() {}

  // Raises EIdNotConnected "Not Connected" without a handler.
  void CheckConnected();
  // With a handler its CheckForDisconnect(ARaiseExceptionIfDisconnected,
  // false); without one, "Not Connected" when asked to raise.
  virtual void CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected = true);
  // A managed handler of the newest registered class that is ABaseType or
  // derives from it; with no class, of the default class.
  void CreateIOHandler(const TIdIOHandlerClass& ABaseType = TIdIOHandlerClass());

  void InitComponent() override;
  // Closes and releases the handler, without Disconnect: no peer
  // notification and no status reports.
  void BeforeDestruction() override;

 protected:
  virtual void DoOnDisconnected();
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  TIdConnectionIntercept* FIntercept = nullptr;
  TIdIOHandler* FIOHandler = nullptr;
  bool FManagedIOHandler = false;
  TIdIOHandlerSocket* FSocket = nullptr;
};
