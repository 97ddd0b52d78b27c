// Intercepts: links of a chain that sees, and may change, every byte array a
// handler sends or receives, and hears of connects and disconnects.
#pragma once

#include <functional>

#include "Classes.h"
#include "IdBaseComponent.h"
#include "IdGlobal.h"

class TIdConnectionIntercept;

using TIdInterceptNotifyEvent = std::function<void(TIdConnectionIntercept* ASender)>;
// The handler may change the bytes in place or replace them.
using TIdInterceptStreamEvent = std::function<void(TIdConnectionIntercept* ASender, TIdBytes& ABuffer)>;

class TIdConnectionIntercept : public TIdBaseComponent {
 public:
  // The component this intercept serves; not owned.
  TComponent* GetConnection() const { return FConnection; }
  // The next link of the chain; not owned.
  TIdConnectionIntercept* GetIntercept() const { return FIntercept; }
  // Raises EIdInterceptCircularLink, changing nothing, when this intercept is
  // already part of the chain that starts at AValue.
  void SetIntercept(TIdConnectionIntercept* AValue);
  bool GetIsClient() const { return FIsClient; }
  void SetIsClient(bool AValue) { FIsClient = AValue; }
  TObject* GetData() const { return FData; }
  void SetData(TObject* AValue) { FData = AValue; }

  TIdInterceptNotifyEvent OnConnect;
  TIdInterceptNotifyEvent OnDisconnect;
  TIdInterceptStreamEvent OnReceive;
  TIdInterceptStreamEvent OnSend;

  // Outward calls run this link first, then the next; inward ones the next
  // link first, so a chain unwraps in the reverse order of wrapping.
  virtual void Connect(TComponent* AConnection);
  virtual void Disconnect();
  virtual void Receive(TIdBytes& ABuffer);
  virtual void Send(TIdBytes& ABuffer);

  void InitComponent() override;

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  TComponent* FConnection = nullptr;
  TIdConnectionIntercept* FIntercept = nullptr;
  bool FIsClient = true;
  TObject* FData = nullptr;
};

class TIdServerIntercept : public TIdBaseComponent {
 public:
  virtual void Init() = 0;
  virtual TIdConnectionIntercept* Accept(TComponent* AConnection) = 0;
};
