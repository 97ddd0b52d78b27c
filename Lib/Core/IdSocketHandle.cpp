#include "IdSocketHandle.h"

#include <fcntl.h>

#include <algorithm>

#include "IdAntiFreezeBase.h"
#include "IdResourceStringsCore.h"

// ------------------------------------------------------------ TIdSocketHandle

TIdSocketHandle::TIdSocketHandle(TCollection* /*ACollection*/) {
  FReadSocketList = TIdSocketList::CreateSocketList();
  Reset(true);
}

TIdSocketHandle::~TIdSocketHandle() {
  // Nobody can ask for the local address any more.
  CloseSocketKeeping(false);
  // No call can still hold a lease on a handle that is being destroyed.
  if (FDeferredClose != Id_INVALID_SOCKET) GStack->CloseDescriptor(FDeferredClose);
  FreeAndNil(FReadSocketList);
}

void TIdSocketHandle::InitItem() {
  if (auto* LHandles = dynamic_cast<TIdSocketHandles*>(GetCollection())) FPort = LHandles->GetDefaultPort();
}

void TIdSocketHandle::AllocateSocket(int ASocketType, int AProtocol) {
  CloseSocket();
  TIdStackSocketHandle LHandle = GStack->NewSocketHandle(ASocketType, AProtocol, FIPVersion, FOverlapped);
  if (ASocketType != Id_SOCK_STREAM || (AProtocol != Id_IPPROTO_IP && AProtocol != Id_IPPROTO_TCP)) {
    SetHandle(LHandle);
    return;
  }
  // Nothing to read back from a TCP socket just made: SO_TYPE is the type
  // asked for, and every new TCP socket starts with TCP_NODELAY off (the
  // system has no switch that changes that default).
  FHandle.store(LHandle);
  FHandleAllocated.store(true);
  FSocketType = Id_SOCK_STREAM;
  FUseNagle = true;
  // A descriptor beyond the select() set raises here; the handle keeps it,
  // so that it is closed with the handle.
  FReadSocketList->Add(LHandle);
}

void TIdSocketHandle::SetHandle(TIdStackSocketHandle AHandle) {
  // The local address of the socket given up must be read while it is ours.
  ResolveLocal();
  TIdStackSocketHandle LOld = FHandle.load();
  if (LOld != Id_INVALID_SOCKET) FReadSocketList->Remove(LOld);
  FHandle.store(AHandle);
  FHandleAllocated.store(AHandle != Id_INVALID_SOCKET);
  if (AHandle == Id_INVALID_SOCKET) {
    FSocketType = 0;
    return;
  }
  FReadSocketList->Add(AHandle);
  GStack->GetSocketOption(AHandle, Id_SOL_SOCKET, Id_SO_TYPE, FSocketType);
  if (FSocketType == Id_SOCK_STREAM) {
    // The socket's own setting wins over one made before it existed.
    int LNoDelay = 0;
    GStack->GetSocketOption(AHandle, Id_IPPROTO_TCP, Id_TCP_NODELAY, LNoDelay);
    FUseNagle = LNoDelay == 0;
  }
}

// -------------------------------------------------------------- addresses

void TIdSocketHandle::TryBind(TIdPort APort) {
  GStack->Bind(GetHandle(), FIP, APort, FIPVersion);
  FPort = APort;
  // The system fills in an ephemeral port or the address of "any".
  FLocalPending.store(true);
}

void TIdSocketHandle::Bind() {
  ResolveLocal();
  SetSockOpt(Id_SOL_SOCKET, Id_SO_REUSEADDR, FReuseSocket == rsFalse ? 0 : 1);
  if (FPort == 0 && FClientPortMin != 0 && FClientPortMax != 0) {
    if (FClientPortMax < FClientPortMin)
      throw EIdInvalidPortRange(FormatArgs(RSInvalidPortRange, FClientPortMin, FClientPortMax));
    for (int LPort = FClientPortMax; LPort >= FClientPortMin; --LPort) {
      try {
        TryBind(static_cast<TIdPort>(LPort));
        return;
      } catch (const Exception&) {
        // Taken or refused: the next lower port is tried.
      }
    }
    throw EIdCanNotBindPortInRange(FormatArgs(RSCannotBindRange, FClientPortMin, FClientPortMax));
  }
  try {
    TryBind(FPort);
  } catch (const Exception&) {
    throw EIdCouldNotBindSocket(RSCouldNotBindSocket);
  }
}

void TIdSocketHandle::SetPeer(const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion) {
  FPeerIP = AIP;
  FPeerPort = APort;
  FIPVersion = AIPVersion;
}

void TIdSocketHandle::SetBinding(const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion) {
  FLocalPending.store(false);
  FIP = AIP;
  FPort = APort;
  FIPVersion = AIPVersion;
}

void TIdSocketHandle::UpdateBindingLocal() {
  GStack->GetSocketName(GetHandle(), FIP, FPort, FIPVersion);
  FLocalPending.store(false);
}

const std::string& TIdSocketHandle::GetIP() const {
  ResolveLocal();
  return FIP;
}

TIdPort TIdSocketHandle::GetPort() const {
  ResolveLocal();
  return FPort;
}

void TIdSocketHandle::SetIP(const std::string& AValue) {
  // The port keeps what the system chose.
  ResolveLocal();
  FIP = AValue;
}

void TIdSocketHandle::SetPort(TIdPort AValue) {
  ResolveLocal();
  FPort = AValue;
}

void TIdSocketHandle::ResolveLocal() const {
  if (!FLocalPending.load()) return;
  std::lock_guard<std::mutex> LGuard(FConnectionHandle);
  ResolveLocalLocked();
}

void TIdSocketHandle::ResolveLocalLocked() const {
  if (!FLocalPending.load()) return;
  std::string LIP;
  TIdPort LPort = 0;
  TIdIPVersion LIPVersion = FIPVersion;
  bool LKnown = false;
  if (GetHandleAllocated()) {
    try {
      GStack->GetSocketName(GetHandle(), LIP, LPort, LIPVersion);
      LKnown = true;
    } catch (const EIdException&) {
      // A getter has nothing to report a failure to, and a bound or
      // connected socket hardly ever fails this: the address stays as it
      // was set.
    }
  }
  if (LKnown) {
    FIP = std::move(LIP);
    FPort = LPort;
  }
  // Cleared after the fields are written: a reader that sees it cleared
  // without taking the lock sees them complete.
  FLocalPending.store(false);
}

void TIdSocketHandle::UpdateBindingPeer() {
  GStack->GetPeerName(GetHandle(), FPeerIP, FPeerPort, FIPVersion);
}

void TIdSocketHandle::Connect() {
  // The peer of a connected socket is the address it was connected to, so
  // the system is not asked for it; its text is the one the system gives.
  std::string LPeerIP = GStack->AddressText(FPeerIP, FIPVersion);
  {
    TIOLease LLease(this);
    GStack->Connect(LLease.Handle(), FPeerIP, FPeerPort, FIPVersion);
  }
  SetConnectedPeer(std::move(LPeerIP));
}

void TIdSocketHandle::SetConnectedPeer(std::string APeerIP) {
  std::lock_guard<std::mutex> LGuard(FConnectionHandle);
  // A close from another thread may have come first.
  if (GetHandleAllocated()) {
    FPeerIP = std::move(APeerIP);
    FLocalPending.store(true);
  }
}

bool TIdSocketHandle::ConnectWaiting(const std::function<bool(TIdStackSocketHandle)>& AWaitWritable) {
  std::string LPeerIP = GStack->AddressText(FPeerIP, FIPVersion);
  {
    TIOLease LLease(this);
    const TIdStackSocketHandle LFd = LLease.Handle();
    const int LFlags = fcntl(LFd, F_GETFL);
    if (LFlags < 0 || fcntl(LFd, F_SETFL, LFlags | O_NONBLOCK) != 0) GStack->RaiseLastSocketError();
    // Reads and writes block, with the handlers' own waits.
    TScopeGuard LBlocking([LFd, LFlags] { fcntl(LFd, F_SETFL, LFlags); });
    if (!GStack->StartConnect(LFd, FPeerIP, FPeerPort, FIPVersion)) {
      if (!AWaitWritable(LFd)) return false;
      GStack->CheckConnectResult(LFd);
    }
  }
  SetConnectedPeer(std::move(LPeerIP));
  return true;
}

// ----------------------------------------------------------------- waiting

bool TIdSocketHandle::CheckIsReadable(int ATimeOut) {
  if (!GetHandleAllocated()) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  {
    TIOLease LLease(this);
    if (LLease.Handle() != Id_INVALID_SOCKET && Select(ATimeOut)) return true;
  }
  // Closed by another thread during the wait, or just before it began.
  if (!GetHandleAllocated()) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  return false;
}

bool TIdSocketHandle::Readable(int AMSec) {
  if (AMSec == IdTimeoutDefault) AMSec = IdTimeoutInfinite;
  if (!TIdAntiFreezeBase::ShouldUse()) return CheckIsReadable(AMSec);

  // Wait in slices so that the GUI keeps running in between.
  // A slice of 0 would never use up a limited wait.
  const int LSlice = std::max(1, GAntiFreeze->GetIdleTimeOut());
  if (AMSec == IdTimeoutInfinite) {
    while (!CheckIsReadable(LSlice)) {
    }
    return true;
  }
  int LRemaining = AMSec;
  while (LRemaining > LSlice) {
    if (CheckIsReadable(LSlice)) return true;
    LRemaining -= LSlice;
  }
  return CheckIsReadable(LRemaining);
}

bool TIdSocketHandle::Select(int ATimeOut) {
  bool LReadable = FReadSocketList->SelectRead(ATimeOut);
  TIdAntiFreezeBase::DoProcess(!LReadable);
  return LReadable;
}

// ---------------------------------------------------------------- transfer

int TIdSocketHandle::Receive(TIdBytes& VBuffer) {
  TIOLease LLease(this);
  return GStack->Receive(LLease.Handle(), VBuffer);
}

int TIdSocketHandle::RecvFrom(TIdBytes& VBuffer, std::string& VIP, TIdPort& VPort, TIdIPVersion& VIPVersion) {
  TIOLease LLease(this);
  return GStack->ReceiveFrom(LLease.Handle(), VBuffer, VIP, VPort, VIPVersion);
}

int TIdSocketHandle::Send(const TIdBytes& ABuffer, int AOffset, int ASize) {
  TIOLease LLease(this);
  return GStack->Send(LLease.Handle(), ABuffer, AOffset, ASize);
}

int TIdSocketHandle::Send(const std::string& AStr, const IIdTextEncodingPtr& AByteEncoding,
                          const IIdTextEncodingPtr& ASrcEncoding) {
  return Send(ToBytes(AStr, -1, 1, AByteEncoding, ASrcEncoding), 0, -1);
}

void TIdSocketHandle::SendTo(const std::string& AIP, TIdPort APort, const TIdBytes& ABuffer,
                             TIdIPVersion AIPVersion) {
  SendTo(AIP, APort, ABuffer, 0, -1, AIPVersion);
}

void TIdSocketHandle::SendTo(const std::string& AIP, TIdPort APort, const TIdBytes& ABuffer, int AOffset,
                             int ASize, TIdIPVersion AIPVersion) {
  TIOLease LLease(this);
  GStack->SendTo(LLease.Handle(), ABuffer, AOffset, ASize, AIP, APort, AIPVersion);
}

void TIdSocketHandle::Broadcast(const std::string& AData, TIdPort APort, const std::string& AIP,
                                const IIdTextEncodingPtr& AByteEncoding) {
  const bool LWasEnabled = FBroadcastEnabled;
  SetBroadcastEnabled(true);
  TScopeGuard LRestore([&] { SetBroadcastEnabled(LWasEnabled); });
  SendTo(AIP, APort, ToBytes(AData, AByteEncoding), FIPVersion);
}

// ------------------------------------------------------------------ closing

void TIdSocketHandle::Disconnect() {
  GStack->Disconnect(GetHandle());
}

void TIdSocketHandle::CloseSocket() {
  CloseSocketKeeping(true);
}

void TIdSocketHandle::CloseSocketKeeping(bool AKeepLocal) {
  std::lock_guard<std::mutex> LGuard(FConnectionHandle);
  if (!GetHandleAllocated()) return;
  // The local address outlives the socket; what the system chose for it
  // can only be read before the close.
  if (AKeepLocal)
    ResolveLocalLocked();
  else
    FLocalPending.store(false);
  FHandleAllocated.store(false);
  if (FLeases > 0) {
    // Wakes the calls that hold leases; the last of them closes.
    GStack->ShutdownBoth(GetHandle());
    FDeferredClose = GetHandle();
  } else {
    Disconnect();
  }
  SetHandle(Id_INVALID_SOCKET);
}

TIdSocketHandle::TIOLease::TIOLease(TIdSocketHandle* AOwner) : FOwner(AOwner) {
  std::lock_guard<std::mutex> LGuard(FOwner->FConnectionHandle);
  FHandle = FOwner->GetHandleAllocated() ? FOwner->GetHandle() : Id_INVALID_SOCKET;
  if (FHandle != Id_INVALID_SOCKET) ++FOwner->FLeases;
}

TIdSocketHandle::TIOLease::~TIOLease() {
  if (FHandle == Id_INVALID_SOCKET) return;
  std::lock_guard<std::mutex> LGuard(FOwner->FConnectionHandle);
  if (--FOwner->FLeases == 0 && FOwner->FDeferredClose != Id_INVALID_SOCKET) {
    GStack->CloseDescriptor(FOwner->FDeferredClose);
    FOwner->FDeferredClose = Id_INVALID_SOCKET;
  }
}

void TIdSocketHandle::Reset(bool AResetLocal) {
  if (AResetLocal) FLocalPending.store(false);
  SetHandle(Id_INVALID_SOCKET);
  if (AResetLocal) {
    FIP.clear();
    FPort = 0;
  }
  FPeerIP.clear();
  FPeerPort = 0;
  FIPVersion = Id_IPv4;
}

void TIdSocketHandle::Listen(int AQueueCount) {
  GStack->Listen(GetHandle(), AQueueCount);
}

bool TIdSocketHandle::Accept(TIdStackSocketHandle AListenSocket) {
  // The reset forgets the descriptor without closing it; a socket still held
  // would leak. Its local address goes with the reset.
  CloseSocketKeeping(false);
  Reset();
  TIdStackSocketHandle LAccepted = GStack->Accept(AListenSocket, FPeerIP, FPeerPort, FIPVersion);
  if (LAccepted == Id_INVALID_SOCKET) return false;
  // The peer is the one accept() reported; the local end is read when asked
  // for.
  SetHandle(LAccepted);
  FLocalPending.store(true);
  return true;
}

// ------------------------------------------------------------------ options

void TIdSocketHandle::SetSockOpt(int ALevel, int AOptName, int AOptVal) {
  GStack->SetSocketOption(GetHandle(), ALevel, AOptName, AOptVal);
}

void TIdSocketHandle::GetSockOpt(int ALevel, int AOptName, int& VOptVal) {
  GStack->GetSocketOption(GetHandle(), ALevel, AOptName, VOptVal);
}

void TIdSocketHandle::SetKeepAliveValues(bool AEnabled, int ATimeMS, int AInterval) {
  GStack->SetKeepAliveValues(GetHandle(), AEnabled, ATimeMS, AInterval);
}

void TIdSocketHandle::AddMulticastMembership(const std::string& AGroupIP) {
  GStack->AddMulticastMembership(GetHandle(), AGroupIP, GetIP(), FIPVersion);
}

void TIdSocketHandle::DropMulticastMembership(const std::string& AGroupIP) {
  GStack->DropMulticastMembership(GetHandle(), AGroupIP, GetIP(), FIPVersion);
}

void TIdSocketHandle::SetMulticastTTL(std::uint8_t AValue) {
  GStack->SetMulticastTTL(GetHandle(), AValue, FIPVersion);
}

void TIdSocketHandle::SetLoopBack(bool AValue) {
  GStack->SetLoopBack(GetHandle(), AValue, FIPVersion);
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion AValue) {
  if (AValue == FIPVersion) return;
  if (GetHandleAllocated()) throw EIdCannotSetIPVersionWhenConnected(RSCannotSetIPVersionWhenConnected);
  FIPVersion = AValue;
}

void TIdSocketHandle::SetBroadcastEnabled(bool AValue) {
  if (AValue == FBroadcastEnabled) return;
  FBroadcastEnabled = AValue;
  if (GetHandleAllocated()) SetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST, AValue ? 1 : 0);
}

void TIdSocketHandle::SetUseNagle(bool AValue) {
  if (AValue == FUseNagle) return;
  FUseNagle = AValue;
  if (GetHandleAllocated() && FSocketType == Id_SOCK_STREAM)
    SetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY, AValue ? 0 : 1);
}

void TIdSocketHandle::Assign(TPersistent* ASource) {
  if (auto* LSource = dynamic_cast<TIdSocketHandle*>(ASource)) {
    if (LSource == this) return;
    FLocalPending.store(false);
    FIP = LSource->GetIP();
    FPort = LSource->GetPort();
    FPeerIP = LSource->FPeerIP;
    FPeerPort = LSource->FPeerPort;
    FIPVersion = LSource->FIPVersion;
    return;
  }
  TCollectionItem::Assign(ASource);
}

// ----------------------------------------------------------- TIdSocketHandles

TIdSocketHandles::TIdSocketHandles(TPersistent* AOwner)
    : TOwnedCollection(AOwner, TCollection::ItemClass<TIdSocketHandle>()) {}

TIdSocketHandle* TIdSocketHandles::Add() {
  return static_cast<TIdSocketHandle*>(TOwnedCollection::Add());
}

TIdSocketHandle* TIdSocketHandles::Items(int AIndex) const {
  return static_cast<TIdSocketHandle*>(GetItem(AIndex));
}

TIdSocketHandle* TIdSocketHandles::BindingByHandle(TIdStackSocketHandle AHandle) const {
  for (int i = 0; i < Count(); ++i) {
    auto* LItem = Items(i);
    if (LItem->GetHandle() == AHandle) return LItem;
  }
  return nullptr;
}
