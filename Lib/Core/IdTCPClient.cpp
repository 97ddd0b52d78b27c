/*
 * Holds a TCP client's settings and carries out its connect. The setters store a value in the
 * client and also hand it to the attached handler, so settings made before a handler exists are
 * kept and passed on as a group later. Options of the socket go through FSocket, which is tested
 * separately from FIOHandler. Connect checks its preconditions, creates a handler if there is
 * none, opens it and then announces the connection, with a guard that undoes the attempt if any of
 * those later steps throws.
 */
#include "IdTCPClient.h"

#include "IdExceptionCore.h"
#include "IdIOHandlerStack.h"
#include "IdResourceStringsCore.h"

void TIdTCPClientCustom::InitComponent() {
  TIdTCPConnection::InitComponent();
  FReadTimeout = IdTimeoutDefault;
  FReuseSocket = rsOSDependent;
  FUseNagle = true;
  FIPVersion = Id_IPv4;
}

// ---------------------------------------------------------------- settings

void TIdTCPClientCustom::SetBoundIP(const std::string& AValue) {
  FBoundIP = AValue;
  if (FSocket) FSocket->SetBoundIP(AValue);
}

void TIdTCPClientCustom::SetBoundPort(std::uint16_t AValue) {
  FBoundPort = AValue;
  if (FSocket) FSocket->SetBoundPort(AValue);
}

void TIdTCPClientCustom::SetBoundPortMax(std::uint16_t AValue) {
  FBoundPortMax = AValue;
  if (FSocket) FSocket->SetBoundPortMax(AValue);
}

void TIdTCPClientCustom::SetBoundPortMin(std::uint16_t AValue) {
  FBoundPortMin = AValue;
  if (FSocket) FSocket->SetBoundPortMin(AValue);
}

void TIdTCPClientCustom::SetConnectTimeout(int AValue) {
  FConnectTimeout = AValue;
  if (FIOHandler) FIOHandler->SetConnectTimeout(AValue);
}

void TIdTCPClientCustom::SetHost(const std::string& AValue) {
  FHost = AValue;
  if (FIOHandler) FIOHandler->SetHost(AValue);
}

void TIdTCPClientCustom::SetIPVersion(TIdIPVersion AValue) {
  FIPVersion = AValue;
  if (FSocket) FSocket->SetIPVersion(AValue);
}

void TIdTCPClientCustom::SetPort(int AValue) {
  // The check comes before the value is narrowed to 16 bits, where 65537 would silently become 1.
  CheckPortRange(AValue);
  FPort = static_cast<std::uint16_t>(AValue);
  if (FIOHandler) FIOHandler->SetPort(AValue);
}

int TIdTCPClientCustom::GetReadTimeout() const {
  // The handler's value wins while one is attached, so a timeout set directly on the handler shows
  // up here; FReadTimeout answers only without a handler.
  return FIOHandler ? FIOHandler->GetReadTimeout() : FReadTimeout;
}

void TIdTCPClientCustom::SetReadTimeout(int AValue) {
  FReadTimeout = AValue;
  if (FIOHandler) FIOHandler->SetReadTimeout(AValue);
}

TIdReuseSocket TIdTCPClientCustom::GetReuseSocket() const {
  return FSocket ? FSocket->GetReuseSocket() : FReuseSocket;
}

void TIdTCPClientCustom::SetReuseSocket(TIdReuseSocket AValue) {
  FReuseSocket = AValue;
  if (FSocket) FSocket->SetReuseSocket(AValue);
}

bool TIdTCPClientCustom::GetUseNagle() const {
  return FSocket ? FSocket->GetUseNagle() : FUseNagle;
}

void TIdTCPClientCustom::SetUseNagle(bool AValue) {
  FUseNagle = AValue;
  if (FSocket) FSocket->SetUseNagle(AValue);
}

void TIdTCPClientCustom::SetOnBeforeBind(const TIdSocketNotifyEvent& AValue) {
  FOnBeforeBind = AValue;
  if (FSocket) FSocket->OnBeforeBind = AValue;
}

void TIdTCPClientCustom::SetOnAfterBind(const TIdSocketNotifyEvent& AValue) {
  FOnAfterBind = AValue;
  if (FSocket) FSocket->OnAfterBind = AValue;
}

void TIdTCPClientCustom::SetOnSocketAllocated(const TIdSocketNotifyEvent& AValue) {
  FOnSocketAllocated = AValue;
  if (FSocket) FSocket->OnSocketAllocated = AValue;
}

// FIOHandler must not be null here, which both callers ensure. The client's stored values replace
// whatever the handler held, including anything set on it directly.
void TIdTCPClientCustom::PassSettingsToHandler() {
  FIOHandler->SetPort(FPort);
  FIOHandler->SetHost(FHost);
  FIOHandler->SetConnectTimeout(FConnectTimeout);
  FIOHandler->SetReadTimeout(FReadTimeout);
  if (FSocket) {
    FSocket->SetBoundIP(FBoundIP);
    FSocket->SetBoundPort(FBoundPort);
    FSocket->SetBoundPortMin(FBoundPortMin);
    FSocket->SetBoundPortMax(FBoundPortMax);
    FSocket->SetIPVersion(FIPVersion);
    FSocket->SetReuseSocket(FReuseSocket);
    FSocket->SetUseNagle(FUseNagle);
    FSocket->OnBeforeBind = FOnBeforeBind;
    FSocket->OnAfterBind = FOnAfterBind;
    FSocket->OnSocketAllocated = FOnSocketAllocated;
  }
}

void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* AHandler) {
  // The base call has to come first, since the test and the settings below are meant for the new
  // handler. Passing null leaves nothing to configure.
  TIdTCPConnection::SetIOHandler(AHandler);
  if (FIOHandler) PassSettingsToHandler();
}

// ----------------------------------------------------------------- connect

TIdIOHandler* TIdTCPClientCustom::MakeImplicitClientHandler() {
  return TIdIOHandler::MakeDefaultIOHandler(this);
}

void TIdTCPClientCustom::Connect() {
  // These checks stand before the guard is set up. A call refused because the client is already
  // connected therefore leaves the running connection alone instead of closing it through the
  // clean-up.
  if (Connected()) throw EIdAlreadyConnected(RSAlreadyConnected);
  if (FHost.empty()) throw EIdHostRequired(RSHostRequired);
  if (FPort == 0) throw EIdPortRequired(RSPortRequired);

  if (!FIOHandler) {
    SetIOHandler(MakeImplicitClientHandler());
    // Marks the handler as the client's own, which is what makes CleanUpFailedConnect detach it
    // after a failure, so that the next Connect builds a new one.
    FManagedIOHandler = true;
    FIOHandler->OnStatus = OnStatus;
  }

  // Covers everything up to Dismiss, so an exception from the intercept, the status event or
  // OnConnected also closes a connection that had already opened.
  TScopeGuard LOnFailure([this] { CleanUpFailedConnect(); });
  // An empty FDestination leaves the handler's own destination as it is.
  if (!FDestination.empty()) FIOHandler->SetDestination(FDestination);
  // Needed even though SetIOHandler has already done this: a handler attached earlier may have
  // been changed directly since then.
  PassSettingsToHandler();
  FIOHandler->Open();
  if (FIOHandler->GetIntercept()) FIOHandler->GetIntercept()->Connect(this);
  DoStatus(hsConnected, {FHost});
  DoOnConnected();
  LOnFailure.Dismiss();
}

// Runs while the exception from Connect is unwinding the stack, so an error from Close must not
// escape.
void TIdTCPClientCustom::CleanUpFailedConnect() {
  if (!FIOHandler) return;
  // The failure that ended the connect is what the caller hears about, not a
  // second one from cleaning up after it.
  try {
    FIOHandler->Close();
  } catch (...) {
  }
  // A handler the client made for itself does not outlive a failed connect;
  // the caller's stays, closed.
  if (FManagedIOHandler) SetIOHandler(nullptr);
}

void TIdTCPClientCustom::Connect(const std::string& AHost) {
  SetHost(AHost);
  Connect();
}

// Host and port are stored in the client, so a later Connect without arguments uses them again.
void TIdTCPClientCustom::Connect(const std::string& AHost, int APort) {
  SetHost(AHost);
  SetPort(APort);
  Connect();
}

std::string TIdTCPClientCustom::ConnectAndGetAll() {
  Connect();
  // Set up only after Connect has succeeded, as a failed connect cleans up after itself. It is
  // never dismissed, so the client disconnects both when AllData returns and when it throws; on
  // return the result is built before the guard runs.
  TScopeGuard LDisconnect([this] { Disconnect(); });
  return FIOHandler->AllData();
}

void TIdTCPClientCustom::DoOnConnected() {
  if (OnConnected) OnConnected(this);
}
