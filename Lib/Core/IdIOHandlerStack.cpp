#include "IdIOHandlerStack.h"

#include <algorithm>

#include "IdAntiFreezeBase.h"
#include "IdResourceStringsCore.h"

namespace {
// The poll step of a connect under a time-out.
constexpr int IdConnectPollInterval = 125;
// The limit of a connect that has none while the anti-freeze hook runs, so
// that the GUI keeps being served.
constexpr int IdAntiFreezeConnectTimeout = 120000;
}  // namespace

// ------------------------------------------------------------ TIdConnectThread

TIdConnectThread::TIdConnectThread(TIdSocketHandle* ABinding) : FBinding(ABinding) {
  FThread = std::thread([this] { Execute(); });
}

TIdConnectThread::~TIdConnectThread() {
  WaitFor();
}

void TIdConnectThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

std::exception_ptr TIdConnectThread::TakeException() {
  std::exception_ptr LResult = FException;
  FException = nullptr;
  return LResult;
}

void TIdConnectThread::Execute() {
  try {
    FBinding->Connect();
  } catch (...) {
    FException = std::current_exception();
    FExceptionOccurred = true;
  }
  FTerminated.store(true, std::memory_order_release);
}

// ----------------------------------------------------------- TIdIOHandlerStack

void TIdIOHandlerStack::ConnectClient() {
  TIdIOHandlerSocket::ConnectClient();

  // The first hop: the proxy server when an enabled proxy is attached. The
  // destination itself is then named to the proxy only, never looked up here.
  std::string LHost = GetHost();
  int LPort = GetPort();
  TIdIPVersion LIPVersion = FIPVersion;
  TIdCustomTransparentProxy* LProxy = FTransparentProxy;
  const bool LUseProxy = LProxy && LProxy->GetEnabled();
  if (LUseProxy) {
    LHost = LProxy->GetHost();
    LPort = LProxy->GetPort();
    LIPVersion = LProxy->GetIPVersion();
  }

  std::string LIP;
  if (LIPVersion == Id_IPv4) {
    if (TIdStack::IsIP(LHost)) {
      LIP = LHost;
    } else {
      if (OnStatus) DoStatus(hsResolving, {LHost});
      LIP = GStack->ResolveHost(LHost, LIPVersion);
    }
  } else {
    if (!TIdStack::MakeCanonicalIPv6Address(LHost).empty()) {
      LIP = LHost;
    } else {
      if (OnStatus) DoStatus(hsResolving, {LHost});
      LIP = GStack->ResolveHost(LHost, LIPVersion);
    }
  }
  FBinding->SetPeer(LIP, static_cast<std::uint16_t>(LPort), LIPVersion);
  if (OnStatus) DoStatus(hsConnecting, {FBinding->GetPeerIP()});

  int LTimeout = GetConnectTimeout();
  if (LTimeout == 0 || LTimeout == IdTimeoutDefault) LTimeout = IdTimeoutInfinite;
  if (LTimeout != IdTimeoutInfinite) {
    DoConnectTimeout(LTimeout);
  } else if (TIdAntiFreezeBase::ShouldUse()) {
    DoConnectTimeout(IdAntiFreezeConnectTimeout);
  } else {
    FBinding->Connect();
  }

  if (LUseProxy) LProxy->Connect(this, GetHost(), static_cast<std::uint16_t>(GetPort()), FIPVersion);
}

void TIdIOHandlerStack::DoConnectTimeout(int ATimeout) {
  int LPollInterval = IdConnectPollInterval;
  const bool LAntiFreeze = TIdAntiFreezeBase::ShouldUse();
  // A non-positive idle time-out would make the wait below spin forever.
  if (LAntiFreeze && GAntiFreeze->GetIdleTimeOut() > 0 &&
      GAntiFreeze->GetIdleTimeOut() < IdConnectPollInterval + 1)
    LPollInterval = GAntiFreeze->GetIdleTimeOut();

  TIdConnectThread LThread(FBinding);
  int LRemaining = ATimeout;
  while (LRemaining > 0 && !LThread.Terminated()) {
    int LSleep = std::min(LPollInterval, LRemaining);
    IdSleep(static_cast<std::uint32_t>(LSleep));
    if (LAntiFreeze) TIdAntiFreezeBase::DoProcess();
    LRemaining -= LSleep;
  }

  if (!LThread.Terminated()) {
    LThread.Terminate();
    // Closing the socket makes the blocked connect return; its error stays
    // in the thread object and goes with it.
    Close();
    LThread.WaitFor();
    throw EIdConnectTimeout(RSConnectTimeout);
  }
  if (LThread.ExceptionOccurred()) {
    std::exception_ptr LException = LThread.TakeException();
    if (LException) std::rethrow_exception(LException);
    throw EIdConnectException(std::string());
  }
}

int TIdIOHandlerStack::ReadDataFromSource(TIdBytes& VBuffer) {
  if (!FBinding) RaiseConnClosedGracefully();
  return FBinding->Receive(VBuffer);
}

int TIdIOHandlerStack::WriteDataToTarget(const TIdBytes& ABuffer, int AOffset, int ALength) {
  if (!FBinding) RaiseConnClosedGracefully();
  return FBinding->Send(ABuffer, AOffset, ALength);
}

bool TIdIOHandlerStack::Readable(int AMSec) {
  // Waiting on a handler that never had a socket is waiting on a closed one.
  if (!FBinding) RaiseConnClosedGracefully();
  return FBinding->Readable(AMSec);
}

bool TIdIOHandlerStack::Connected() {
  try {
    ReadFromSource(false, 0, false);
  } catch (const EIdSocketError& E) {
    if (E.GetLastError() == Id_WSAESHUTDOWN || E.GetLastError() == Id_WSAECONNABORTED ||
        E.GetLastError() == Id_WSAECONNRESET)
      return false;
    throw;
  }
  return TIdIOHandlerSocket::Connected();
}

void TIdIOHandlerStack::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  bool LDisconnected;
  if (GetClosedGracefully()) {
    // The peer has closed: release the socket now, once.
    if (BindingAllocated()) {
      Close();
      DoStatus(hsDisconnected);
    }
    LDisconnected = true;
  } else {
    LDisconnected = !BindingAllocated();
  }
  // Buffered bytes are still served unless the caller ignores them.
  if (LDisconnected && (InputBufferIsEmpty() || AIgnoreBuffer) && ARaiseExceptionIfDisconnected)
    RaiseConnClosedGracefully();
}
