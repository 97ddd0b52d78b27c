#include "IdIOHandlerStack.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "IdAntiFreezeBase.h"
#include "IdResourceStringsCore.h"

namespace {
// The slice of a connect wait while the anti-freeze is served between slices.
constexpr int IdConnectPollInterval = 125;
// The limit of a connect that has none while the anti-freeze hook runs, so
// that the GUI keeps being served.
constexpr int IdAntiFreezeConnectTimeout = 120000;
}  // namespace

// ----------------------------------------------------------- TIdIOHandlerStack

void TIdIOHandlerStack::ConnectClient() {
  TIdIOHandlerSocket::ConnectClient();

  // The first hop: the proxy server when an enabled proxy is attached. The
  // destination itself is then named to the proxy only, never looked up here.
  const TIdFirstHop LHop = FirstHop();
  const std::string& LHost = LHop.Host;
  const int LPort = LHop.Port;
  const TIdIPVersion LIPVersion = LHop.IPVersion;
  TIdCustomTransparentProxy* LProxy = FTransparentProxy;
  const bool LUseProxy = LProxy && LProxy->GetEnabled();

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
  bool LByDeadline = false;
  LTimeout = DeadlineWait(LTimeout, LByDeadline);
  if (LTimeout != IdTimeoutInfinite) {
    DoConnectTimeout(LTimeout, LByDeadline);
  } else if (TIdAntiFreezeBase::ShouldUse()) {
    DoConnectTimeout(IdAntiFreezeConnectTimeout);
  } else {
    FBinding->Connect();
  }

  if (LUseProxy) LProxy->Connect(this, GetHost(), static_cast<std::uint16_t>(GetPort()), FIPVersion);
}

void TIdIOHandlerStack::DoConnectTimeout(int ATimeout, bool AByDeadline) {
  int LPollInterval = IdConnectPollInterval;
  const bool LAntiFreeze = TIdAntiFreezeBase::ShouldUse();
  // A non-positive idle time-out would make the wait below spin forever.
  if (LAntiFreeze && GAntiFreeze->GetIdleTimeOut() > 0 &&
      GAntiFreeze->GetIdleTimeOut() < IdConnectPollInterval + 1)
    LPollInterval = GAntiFreeze->GetIdleTimeOut();

  // The connect runs on this thread, without blocking: the wait for it ends
  // as soon as it does, and only the anti-freeze needs it cut into slices,
  // to be served between them.
  const std::uint64_t LDeadline = Ticks64() + static_cast<std::uint64_t>(std::max(ATimeout, 0));
  const bool LConnected = FBinding->ConnectWaiting([&](TIdStackSocketHandle AFd) {
    for (;;) {
      const int LLeft = TimeLeft(LDeadline);
      const int LEvents = WaitForSocket(AFd, POLLOUT, LAntiFreeze ? std::min(LPollInterval, LLeft) : LLeft);
      if (LAntiFreeze) TIdAntiFreezeBase::DoProcess();
      if (LEvents != 0) return true;
      if (TimeLeft(LDeadline) == 0) return false;
    }
  });
  if (!LConnected) {
    Close();
    if (AByDeadline) RaiseDeadlinePassed();
    throw EIdConnectTimeout(RSConnectTimeout);
  }
}

namespace {
// The socket handle's lease on its descriptor, for the calls made here
// directly on it: while one is held, a close from another thread only shuts
// the socket down (which wakes the call) and the descriptor is closed when
// the lease goes, so its number cannot pass to another socket under a late
// receive. The type is the handle's own; this names it from outside.
class TIdSocketHandleAccess final : public TIdSocketHandle {
 public:
  using TLease = TIdSocketHandle::TIOLease;
};
using TDescriptorLease = TIdSocketHandleAccess::TLease;

// Waits until AFd is readable (or has an error or end of stream to report;
// with AForWrite: has room to send), at most AMSec milliseconds; a negative
// AMSec waits without limit.
bool WaitReadable(TIdStackSocketHandle AFd, int AMSec, bool& VInvalid, bool AForWrite = false) {
  const int LEvents = WaitForSocket(AFd, static_cast<short>(AForWrite ? POLLOUT : POLLIN), AMSec);
  VInvalid = (LEvents & POLLNVAL) != 0;
  return LEvents != 0;
}
}  // namespace

int TIdIOHandlerStack::ReadDataFromSource(TIdBytes& VBuffer) {
  return ReadDataFromSourceInto(VBuffer.data(), static_cast<int>(VBuffer.size()));
}

int TIdIOHandlerStack::ReadDataFromSourceInto(std::uint8_t* ADest, int ACount, bool ADontWait) {
  if (!FBinding) RaiseConnClosedGracefully();
  // A socket closed already gives the descriptor's failure, as the handle's
  // own receive does.
  TDescriptorLease LLease(FBinding);
  const TIdStackSocketHandle LFd = LLease.Handle();
  // The receive itself never waits: it takes what is there, and only when
  // nothing is there does a poll wait. A receive allowed to wait goes on
  // taking in what arrives during its copy before it returns and frees the
  // peer's window; on loopback, bulk reads made that way took about three
  // times as long.
  while (true) {
    const ssize_t LGot =
        ::recv(LFd, ADest, static_cast<size_t>(std::max(ACount, 0)), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (LGot >= 0) return static_cast<int>(LGot);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && ADontWait) return IdReceiveNothingYet;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      bool LInvalid = false;
      WaitReadable(LFd, IdTimeoutInfinite, LInvalid);
      if (!LInvalid) continue;
    }
    GStack->RaiseLastSocketError();
  }
}

bool TIdIOHandlerStack::ReceiveWaitsForData(int ATimeout) {
  return ATimeout <= 0 && BindingAllocated() && !TIdAntiFreezeBase::ShouldUse();
}

int TIdIOHandlerStack::WriteDataToTarget(const TIdBytes& ABuffer, int AOffset, int ALength) {
  if (!FBinding) RaiseConnClosedGracefully();
  if (GetDeadline() == 0) return FBinding->Send(ABuffer, AOffset, ALength);
  // Under a deadline a send must not block past it: it takes what the
  // socket has room for now, and waits for room no longer than the
  // deadline allows.
  TDescriptorLease LLease(FBinding);
  const TIdStackSocketHandle LFd = LLease.Handle();
  while (true) {
    const ssize_t LSent = ::send(LFd, ABuffer.data() + AOffset, static_cast<size_t>(std::max(ALength, 0)),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
    if (LSent >= 0) return static_cast<int>(LSent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) GStack->RaiseLastSocketError();
    bool LByDeadline = false;
    bool LInvalid = false;
    if (!WaitReadable(LFd, DeadlineWait(IdTimeoutInfinite, LByDeadline), LInvalid, true))
      RaiseDeadlinePassed();
    if (LInvalid) GStack->RaiseSocketError(Id_WSAENOTSOCK);
  }
}

bool TIdIOHandlerStack::Readable(int AMSec) {
  // Waiting on a handler that never had a socket is waiting on a closed one.
  if (!FBinding) RaiseConnClosedGracefully();
  // The anti-freeze is served in slices by the handle's own wait.
  if (TIdAntiFreezeBase::ShouldUse()) return FBinding->Readable(AMSec);
  bool LReadable = false;
  bool LInvalid = false;
  {
    TDescriptorLease LLease(FBinding);
    if (LLease.Handle() != Id_INVALID_SOCKET) LReadable = WaitReadable(LLease.Handle(), AMSec, LInvalid);
  }
  // Closed by another thread before or during the wait.
  if ((!LReadable || LInvalid) && !FBinding->GetHandleAllocated()) RaiseConnClosedGracefully();
  return LReadable;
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
