// The TCP client: the connection settings (host, port, time-outs, local
// binding) that it passes to its I/O handler, and Connect. A client without
// a handler makes one of the default class and owns it; a handler given by
// the caller is used and never freed by the client.
#pragma once

#include <cstdint>
#include <string>

#include "IdSocketHandle.h"
#include "IdStack.h"
#include "IdTCPConnection.h"

class TIdTCPClientCustom : public TIdTCPConnection {
 public:
  // ---- Settings. Each setter also sets the value on the linked handler
  // (the binding settings only on a socket handler).
  const std::string& GetBoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& AValue);
  std::uint16_t GetBoundPort() const { return FBoundPort; }
  void SetBoundPort(std::uint16_t AValue);
  std::uint16_t GetBoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(std::uint16_t AValue);
  std::uint16_t GetBoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(std::uint16_t AValue);
  int GetConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int AValue);
  // Host and port joined by ":"; given to the handler on Connect when set.
  const std::string& GetDestination() const { return FDestination; }
  void SetDestination(const std::string& AValue) { FDestination = AValue; }
  const std::string& GetHost() const { return FHost; }
  virtual void SetHost(const std::string& AValue);
  TIdIPVersion GetIPVersion() const { return FIPVersion; }
  virtual void SetIPVersion(TIdIPVersion AValue);
  const std::string& GetPassword() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }
  std::uint16_t GetPort() const { return FPort; }
  // Takes an int so that a number beyond 16 bits is refused
  // (EIdPortOutOfRange) instead of being cut to another port.
  virtual void SetPort(int AValue);
  // The handler's value when there is a handler.
  int GetReadTimeout() const;
  void SetReadTimeout(int AValue);
  const std::string& GetUsername() const { return FUsername; }
  void SetUsername(const std::string& AValue) { FUsername = AValue; }
  // The socket handler's value when there is one.
  TIdReuseSocket GetReuseSocket() const;
  void SetReuseSocket(TIdReuseSocket AValue);
  bool GetUseNagle() const;
  void SetUseNagle(bool AValue);
  void SetOnBeforeBind(const TIdSocketNotifyEvent& AValue);
  void SetOnAfterBind(const TIdSocketNotifyEvent& AValue);
  void SetOnSocketAllocated(const TIdSocketNotifyEvent& AValue);
  const TIdSocketNotifyEvent& GetOnBeforeBind() const { return FOnBeforeBind; }
  const TIdSocketNotifyEvent& GetOnAfterBind() const { return FOnAfterBind; }
  const TIdSocketNotifyEvent& GetOnSocketAllocated() const { return FOnSocketAllocated; }

  TIdConnectionNotifyEvent OnConnected;

  // Links the handler and copies the client's settings into it.
  void SetIOHandler(TIdIOHandler* AHandler) override;

  // Note for subclasses: overriding one Connect overload hides the others;
  // bring them back with "using TIdTCPClientCustom::Connect;".
  virtual void Connect();
  void Connect(const std::string& AHost);
  void Connect(const std::string& AHost, int APort);
  // Connects, reads everything until the peer closes, and always
  // disconnects.
  virtual std::string ConnectAndGetAll();

  void InitComponent() override;

 protected:
  virtual void DoOnConnected();
  // A new handler of the default class, owned by the client.
  virtual TIdIOHandler* MakeImplicitClientHandler();

  std::string FBoundIP;
  std::uint16_t FBoundPort = 0;
  std::uint16_t FBoundPortMax = 0;
  std::uint16_t FBoundPortMin = 0;
  int FConnectTimeout = 0;
  std::string FDestination;
  std::string FHost;
  TIdIPVersion FIPVersion = Id_IPv4;
  std::string FPassword;
  std::uint16_t FPort = 0;
  int FReadTimeout = IdTimeoutDefault;
  std::string FUsername;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  bool FUseNagle = true;
  TIdSocketNotifyEvent FOnBeforeBind;
  TIdSocketNotifyEvent FOnAfterBind;
  TIdSocketNotifyEvent FOnSocketAllocated;

 private:
  // Copies every setting into the handler, in the order Connect uses.
  void PassSettingsToHandler();
  // After a failed Connect: closes the handler (a failure of that is
  // dropped) and frees it when the client made it.
  void CleanUpFailedConnect();
};

// The published client; it adds nothing.
class TIdTCPClient : public TIdTCPClientCustom {};
