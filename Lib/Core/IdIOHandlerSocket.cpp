#include "IdIOHandlerSocket.h"

#include <limits>
#include <typeinfo>

#include "IdExceptionCore.h"
#include "IdGlobal.h"
#include "IdResourceStringsCore.h"

void TIdIOHandlerSocket::InitComponent() {
  TIdIOHandler::InitComponent();
  FUseNagle = true;
  FIPVersion = Id_IPv4;
}

void TIdIOHandlerSocket::BeforeDestruction() {
  if (!IsDestroying()) {
    SetTransparentProxy(nullptr);
    FreeAndNil(FBinding);
  }
  TIdIOHandler::BeforeDestruction();
}

// Only reached when the object was not freed through FreeObject; the socket
// must not outlive its handler either way.
TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  FreeAndNil(FBinding);
}

bool TIdIOHandlerSocket::BindingAllocated() const {
  return FBinding && FBinding->GetHandleAllocated();
}

bool TIdIOHandlerSocket::SourceIsAvailable() {
  return BindingAllocated();
}

int TIdIOHandlerSocket::CheckForError(int ALastResult) {
  return GStack->CheckForSocketError(
      ALastResult, {Id_WSAESHUTDOWN, Id_WSAECONNABORTED, Id_WSAECONNRESET, Id_WSAETIMEDOUT});
}

void TIdIOHandlerSocket::RaiseError(int AError) {
  GStack->RaiseSocketError(AError);
}

std::string TIdIOHandlerSocket::GetDestination() const {
  std::string LResult = GetHost();
  if (GetPort() > 0 && GetPort() != FDefaultPort) LResult += ":" + IntToStr(GetPort());
  return LResult;
}

void TIdIOHandlerSocket::SetDestination(const std::string& AValue) {
  std::string::size_type LColon = AValue.rfind(':');
  if (LColon == std::string::npos) return;
  const std::string LPortText = Trim(AValue.substr(LColon + 1, 255));
  // A number that is no port is refused rather than cut to 16 bits later,
  // which would connect somewhere else; a text that is no number at all
  // means the default port.
  constexpr std::int64_t KNotANumber = std::numeric_limits<std::int64_t>::min();
  const std::int64_t LPort = IdStrToInt64(LPortText, KNotANumber);
  // (The sentinel itself may be what was written.)
  const bool LIsNumber = LPort != KNotANumber || IdStrToInt64(LPortText, 0) == KNotANumber;
  if (LIsNumber) CheckPortRange(LPort, LPortText);
  SetHost(AValue.substr(0, LColon));
  SetPort(LIsNumber ? static_cast<int>(LPort) : FDefaultPort);
}

void CheckPortRange(std::int64_t APort, const std::string& AText) {
  if (APort < 0 || APort > 65535)
    throw EIdPortOutOfRange(FormatArgs(RSPortOutOfRange, AText.empty() ? IntToStr(APort) : AText));
}

void TIdIOHandlerSocket::Open() {
  // The handler's port is a 32-bit number; cut to 16 bits it would name
  // another port. Refused before anything is opened.
  if (!GetHost().empty() && GetPort() != 0) CheckPortRange(GetPort());
  TIdIOHandler::Open();
  if (!FBinding) {
    FBinding = new TIdSocketHandle(nullptr);
  } else {
    // Reset forgets the descriptor without closing it; a socket still open
    // from an earlier connection would leak.
    if (FBinding->GetHandleAllocated()) FBinding->CloseSocket();
    FBinding->Reset(true);
  }
  FBinding->SetClientPortMin(FBoundPortMin);
  FBinding->SetClientPortMax(FBoundPortMax);
  // A handler that accepts connections opens without host and port.
  if (!GetHost().empty() && GetPort() > 0) ConnectClient();
}

TIdIOHandlerSocket::TIdFirstHop TIdIOHandlerSocket::FirstHop() const {
  TIdFirstHop LHop{GetHost(), GetPort(), FIPVersion};
  // The handler's own IPVersion describes the destination, which behind a
  // proxy is only named to the proxy; the socket goes to the proxy.
  if (FTransparentProxy && FTransparentProxy->GetEnabled()) {
    LHop.Host = FTransparentProxy->GetHost();
    LHop.Port = FTransparentProxy->GetPort();
    LHop.IPVersion = FTransparentProxy->GetIPVersion();
  }
  if (TIdStack::IsIP(LHop.Host)) {
    LHop.IPVersion = Id_IPv4;
  } else if (!TIdStack::MakeCanonicalIPv6Address(LHop.Host).empty()) {
    LHop.IPVersion = Id_IPv6;
  }
  return LHop;
}

void TIdIOHandlerSocket::ConnectClient() {
  TIdSocketHandle* LBinding = FBinding;
  DoBeforeBind();
  LBinding->SetIPVersion(FirstHop().IPVersion);
  LBinding->AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
  DoSocketAllocated();
  if (!FBoundIP.empty()) LBinding->SetIP(FBoundIP);
  LBinding->SetPort(FBoundPort);
  LBinding->SetClientPortMin(FBoundPortMin);
  LBinding->SetClientPortMax(FBoundPortMax);
  LBinding->SetReuseSocket(FReuseSocket);
  // Without a local address, port or port range, a bind would only ask for
  // what the connect does by itself (any address, an ephemeral port), at the
  // price of a bind and an SO_REUSEADDR.
  const bool LPortRange = FBoundPortMin != 0 && FBoundPortMax != 0;
  if (!FBoundIP.empty() || FBoundPort != 0 || LPortRange) LBinding->Bind();
  // The handle has read the socket's own setting when it was allocated.
  LBinding->SetUseNagle(FUseNagle);
  DoAfterBind();
}

void TIdIOHandlerSocket::DoBeforeBind() {
  if (OnBeforeBind) OnBeforeBind(this);
}

void TIdIOHandlerSocket::DoAfterBind() {
  if (OnAfterBind) OnAfterBind(this);
}

void TIdIOHandlerSocket::DoSocketAllocated() {
  if (OnSocketAllocated) OnSocketAllocated(this);
}

void TIdIOHandlerSocket::Close() {
  if (FBinding) FBinding->CloseSocket();
  TIdIOHandler::Close();
}

bool TIdIOHandlerSocket::Connected() {
  return (BindingAllocated() && TIdIOHandler::Connected()) || !InputBufferIsEmpty();
}

void TIdIOHandlerSocket::AfterAccept() {
  TIdIOHandler::AfterAccept();
  if (FBinding) FIPVersion = FBinding->GetIPVersion();
}

std::int64_t TIdIOHandlerSocket::WriteFile(const std::string& AFile, bool AEnableTransferFile) {
  // The stack offers no zero-copy file hook, so files always go through the
  // buffered stream write.
  return TIdIOHandler::WriteFile(AFile, AEnableTransferFile);
}

TIdCustomTransparentProxy* TIdIOHandlerSocket::GetTransparentProxy() {
  if (!FTransparentProxy) {
    detail::TIdTransparentProxyFactory LFactory = detail::DefaultTransparentProxyFactory();
    if (LFactory) {
      FTransparentProxy = LFactory(this);
      FImplicitTransparentProxy = true;
    }
  }
  return FTransparentProxy;
}

void TIdIOHandlerSocket::SetTransparentProxy(TIdCustomTransparentProxy* AProxy) {
  if (AProxy == FTransparentProxy) return;
  if (!AProxy) {
    if (FTransparentProxy) {
      if (FImplicitTransparentProxy) {
        FImplicitTransparentProxy = false;
        FreeAndNil(FTransparentProxy);
      } else {
        FTransparentProxy->RemoveFreeNotification(this);
        FTransparentProxy = nullptr;
      }
    }
    return;
  }
  if (AProxy->GetOwner()) {
    // Someone else keeps it alive: link to it and hear of its destruction.
    if (FTransparentProxy) {
      if (FImplicitTransparentProxy) {
        FImplicitTransparentProxy = false;
        FreeAndNil(FTransparentProxy);
      } else {
        FTransparentProxy->RemoveFreeNotification(this);
        FTransparentProxy = nullptr;
      }
    }
    FTransparentProxy = AProxy;
    FTransparentProxy->FreeNotification(this);
    return;
  }
  // Nobody owns the caller's object, so it may die at any time: keep a
  // private copy of its settings instead of a link.
  if (FTransparentProxy) {
    if (!FImplicitTransparentProxy) {
      FTransparentProxy->RemoveFreeNotification(this);
      FTransparentProxy = nullptr;
    } else if (typeid(*FTransparentProxy) != typeid(*AProxy)) {
      FImplicitTransparentProxy = false;
      FreeAndNil(FTransparentProxy);
    }
  }
  if (!FTransparentProxy) {
    FTransparentProxy = AProxy->CreateOfSameClass(this);
    FImplicitTransparentProxy = true;
  }
  FTransparentProxy->Assign(AProxy);
}

void TIdIOHandlerSocket::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent && AComponent == FTransparentProxy) {
    FTransparentProxy = nullptr;
    FImplicitTransparentProxy = false;
  }
  TIdIOHandler::Notification(AComponent, AOperation);
}
