// The I/O handler that owns one TCP socket: it makes and binds the socket
// before connecting and holds the optional transparent proxy that opens the
// tunnel after the connect. The socket operations themselves are the stack
// handler's (IdIOHandlerStack).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "IdCustomTransparentProxy.h"
#include "IdIOHandler.h"
#include "IdSocketHandle.h"
#include "IdStack.h"

// Raises EIdPortOutOfRange unless 0 <= APort <= 65535; the message shows
// AText, the port as it was written, or APort when that is empty.
void CheckPortRange(std::int64_t APort, const std::string& AText = std::string());

// A hook around socket creation and binding; the sender is the handler.
using TIdSocketNotifyEvent = std::function<void(TObject* ASender)>;

class TIdIOHandlerSocket : public TIdIOHandler {
 public:
  // ---- Properties
  // The socket; absent before the first Open, then reused by later ones.
  TIdSocketHandle* GetBinding() const { return FBinding; }
  // Binding exists and has a socket.
  bool BindingAllocated() const;
  const std::string& GetBoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& AValue) { FBoundIP = AValue; }
  std::uint16_t GetBoundPort() const { return FBoundPort; }
  void SetBoundPort(std::uint16_t AValue) { FBoundPort = AValue; }
  std::uint16_t GetBoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(std::uint16_t AValue) { FBoundPortMax = AValue; }
  std::uint16_t GetBoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(std::uint16_t AValue) { FBoundPortMin = AValue; }
  // The port that Destination leaves out.
  std::uint16_t GetDefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(std::uint16_t AValue) { FDefaultPort = AValue; }
  bool GetUseNagle() const { return FUseNagle; }
  void SetUseNagle(bool AValue) { FUseNagle = AValue; }
  TIdReuseSocket GetReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
  TIdIPVersion GetIPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }

  TIdSocketNotifyEvent OnBeforeBind;
  TIdSocketNotifyEvent OnAfterBind;
  TIdSocketNotifyEvent OnSocketAllocated;

  // Host, then ":" and the port when the port is set and not DefaultPort.
  std::string GetDestination() const override;
  // Splits at the last ":" into Host and Port (DefaultPort when the port
  // part is not a number); a value without ":" changes nothing. A number
  // outside 0..65535 raises EIdPortOutOfRange and changes nothing.
  void SetDestination(const std::string& AValue) override;

  // Makes a private proxy of the default kind (the SOCKS client, disabled by
  // default) when none is held; none when no kind has been installed.
  virtual TIdCustomTransparentProxy* GetTransparentProxy();
  // An owned proxy is linked; of an ownerless one the handler keeps a
  // private copy, so later changes to the caller's object do not reach it;
  // none drops the proxy.
  virtual void SetTransparentProxy(TIdCustomTransparentProxy* AProxy);
  // The proxy held, without making one.
  TIdCustomTransparentProxy* TransparentProxyIfAny() const { return FTransparentProxy; }

  // Opens; when Host and Port are set, also makes the socket and connects.
  // A Port outside 0..65535 raises EIdPortOutOfRange first.
  void Open() override;
  // Closes the socket (the socket handle stays for the next Open).
  void Close() override;
  bool Connected() override;
  void AfterAccept() override;
  std::int64_t WriteFile(const std::string& AFile, bool AEnableTransferFile = false) override;

  void InitComponent() override;
  // Detaches the proxy and frees the socket handle (closing its socket)
  // while the handler is whole.
  void BeforeDestruction() override;
  ~TIdIOHandlerSocket() override;

 protected:
  // Where the socket connects: the enabled proxy when one is attached, else
  // the handler's own host and port; and the socket's family, which is the
  // host's own for an address literal and, for a name, the family set for
  // it (the proxy's IPVersion, else the handler's).
  struct TIdFirstHop {
    std::string Host;
    int Port = 0;
    TIdIPVersion IPVersion = Id_IPv4;
  };
  TIdFirstHop FirstHop() const;

  // Makes the socket (of the first hop's family) and binds it locally; the
  // stack handler then connects.
  virtual void ConnectClient();
  virtual void DoBeforeBind();
  virtual void DoAfterBind();
  virtual void DoSocketAllocated();

  bool SourceIsAvailable() override;
  // ESHUTDOWN, ECONNABORTED, ECONNRESET and ETIMEDOUT are returned; every
  // other error raises the socket error.
  int CheckForError(int ALastResult) override;
  void RaiseError(int AError) override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  TIdSocketHandle* FBinding = nullptr;
  std::string FBoundIP;
  std::uint16_t FBoundPort = 0;
  std::uint16_t FBoundPortMax = 0;
  std::uint16_t FBoundPortMin = 0;
  std::uint16_t FDefaultPort = 0;
  TIdCustomTransparentProxy* FTransparentProxy = nullptr;
  bool FImplicitTransparentProxy = false;
  bool FUseNagle = true;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  TIdIPVersion FIPVersion = Id_IPv4;
};
