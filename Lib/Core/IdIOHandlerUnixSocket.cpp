#include "IdIOHandlerUnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "IdExceptionCore.h"
#include "IdResourceStringsCore.h"
#include "IdResourceStringsUnixSocket.h"
#include "IdStack.h"

namespace {

// How long a connect rests before asking a full backlog again.
constexpr int KBacklogRetryInterval = 10;

[[noreturn]] void RaiseConnectFailed(const std::string& APath, int AError) {
  throw EIdSocketError(AError, FormatArgs(RSUnixSocketConnectFailed, APath, std::strerror(AError)));
}

}  // namespace

TIdIOHandlerUnixSocket::~TIdIOHandlerUnixSocket() {
  CloseHandle();
}

void TIdIOHandlerUnixSocket::Open() {
  if (FPath.empty()) throw EIdException(RSUnixSocketPathRequired);
  if (FPath.size() >= sizeof(sockaddr_un::sun_path))
    throw EIdException(FormatArgs(RSUnixSocketPathTooLong, FPath, int(sizeof(sockaddr_un::sun_path) - 1)));
  TIdIOHandler::Open();
  // A failed connect leaves nothing open behind it.
  TScopeGuard LCloseOnFailure([this] { Close(); });
  ConnectSocket();
  LCloseOnFailure.Dismiss();
}

void TIdIOHandlerUnixSocket::ConnectSocket() {
  CloseHandle();
  FHandle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (FHandle < 0) GStack->RaiseSocketError(errno);

  sockaddr_un LAddress{};
  LAddress.sun_family = AF_UNIX;
  std::memcpy(LAddress.sun_path, FPath.data(), FPath.size());
  const socklen_t LLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + FPath.size() + 1);

  int LTimeout = GetConnectTimeout();
  if (LTimeout == 0 || LTimeout == IdTimeoutDefault) LTimeout = IdUnixSocketConnectTimeoutDefault;
  const bool LUnlimited = LTimeout == IdTimeoutInfinite || LTimeout < 0;
  const std::uint64_t LDeadline = LUnlimited ? 0 : Ticks64() + static_cast<std::uint64_t>(LTimeout);

  // Non-blocking, so that a listener whose backlog is full cannot hold the
  // connect beyond its limit; a local connect otherwise completes at once.
  for (;;) {
    if (connect(FHandle, reinterpret_cast<const sockaddr*>(&LAddress), LLength) == 0) break;
    const int LError = errno;
    if (LError == EISCONN) break;
    if (LError == EINTR) continue;
    if (LError == EAGAIN) {
      if (!LUnlimited && TimeLeft(LDeadline) == 0) throw EIdConnectTimeout(RSConnectTimeout);
      IdSleep(static_cast<std::uint32_t>(LUnlimited ? KBacklogRetryInterval
                                                    : std::min(KBacklogRetryInterval, TimeLeft(LDeadline))));
      continue;
    }
    if (LError != EINPROGRESS && LError != EALREADY) RaiseConnectFailed(FPath, LError);
    if (WaitForSocket(FHandle, POLLOUT, LUnlimited ? -1 : TimeLeft(LDeadline)) == 0)
      throw EIdConnectTimeout(RSConnectTimeout);
    int LSocketError = 0;
    socklen_t LSize = sizeof(LSocketError);
    if (getsockopt(FHandle, SOL_SOCKET, SO_ERROR, &LSocketError, &LSize) != 0) LSocketError = errno;
    if (LSocketError != 0) RaiseConnectFailed(FPath, LSocketError);
    break;
  }
  // Reads and writes block, with the waits of the base handler.
  const int LFlags = fcntl(FHandle, F_GETFL);
  if (LFlags < 0 || fcntl(FHandle, F_SETFL, LFlags & ~O_NONBLOCK) != 0) GStack->RaiseSocketError(errno);
}

void TIdIOHandlerUnixSocket::CloseHandle() {
  if (FHandle < 0) return;
  // The descriptor is gone after close() even when it reports EINTR, so it
  // is never closed twice.
  ::close(FHandle);
  FHandle = -1;
}

void TIdIOHandlerUnixSocket::Close() {
  CloseHandle();
  TIdIOHandler::Close();
}

bool TIdIOHandlerUnixSocket::Connected() {
  try {
    ReadFromSource(false, 0, false);
  } catch (const EIdSocketError& E) {
    if (E.GetLastError() == ECONNRESET || E.GetLastError() == ECONNABORTED || E.GetLastError() == EPIPE)
      return false;
    throw;
  }
  return (FHandle >= 0 && TIdIOHandler::Connected()) || !InputBufferIsEmpty();
}

void TIdIOHandlerUnixSocket::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  bool LDisconnected;
  if (GetClosedGracefully()) {
    // The peer has closed: release the socket now, once.
    if (FHandle >= 0) {
      Close();
      DoStatus(hsDisconnected);
    }
    LDisconnected = true;
  } else {
    LDisconnected = FHandle < 0;
  }
  if (LDisconnected && (InputBufferIsEmpty() || AIgnoreBuffer) && ARaiseExceptionIfDisconnected)
    RaiseConnClosedGracefully();
}

bool TIdIOHandlerUnixSocket::Readable(int AMSec) {
  if (FHandle < 0) RaiseConnClosedGracefully();
  return WaitForSocket(FHandle, POLLIN,
                       AMSec == IdTimeoutDefault || AMSec == IdTimeoutInfinite ? -1 : AMSec) != 0;
}

int TIdIOHandlerUnixSocket::ReadDataFromSource(TIdBytes& VBuffer) {
  if (FHandle < 0) RaiseConnClosedGracefully();
  for (;;) {
    const ssize_t LRead = recv(FHandle, VBuffer.data(), VBuffer.size(), MSG_NOSIGNAL);
    if (LRead >= 0) return static_cast<int>(LRead);
    if (errno == EINTR) continue;
    FLastError = errno;
    return -1;
  }
}

int TIdIOHandlerUnixSocket::WriteDataToTarget(const TIdBytes& ABuffer, int AOffset, int ALength) {
  if (FHandle < 0) RaiseConnClosedGracefully();
  if (AOffset < 0 || ALength < 0 ||
      static_cast<size_t>(AOffset) + static_cast<size_t>(ALength) > ABuffer.size())
    throw EIdException(RSBufferIndexOutOfBounds);
  for (;;) {
    const ssize_t LSent = send(FHandle, ABuffer.data() + AOffset, static_cast<size_t>(ALength), MSG_NOSIGNAL);
    if (LSent >= 0) return static_cast<int>(LSent);
    if (errno == EINTR) continue;
    FLastError = errno;
    return -1;
  }
}

bool TIdIOHandlerUnixSocket::SourceIsAvailable() {
  return FHandle >= 0;
}

int TIdIOHandlerUnixSocket::CheckForError(int ALastResult) {
  if (ALastResult >= 0) return 0;
  if (FLastError == ECONNRESET || FLastError == ECONNABORTED || FLastError == EPIPE) return FLastError;
  RaiseError(FLastError);
  // RaiseError always raises; should an override not, the failure still ends
  // the transfer.
  throw EIdSocketError(FLastError, GStack->WSTranslateSocketErrorMsg(FLastError));
}

void TIdIOHandlerUnixSocket::RaiseError(int AError) {
  // A Unix socket refuses a send to a peer that has closed its end with
  // EPIPE: that is a close, and reported as one.
  if (AError == EPIPE) RaiseConnClosedGracefully();
  GStack->RaiseSocketError(AError);
}
