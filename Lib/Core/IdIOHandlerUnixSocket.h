// An I/O handler over a Unix-domain stream socket: for local services that
// listen on a path instead of a port, such as Tor's control socket. The
// buffered reading and writing are the base handler's; this class connects
// to the path and moves the raw bytes.
#pragma once

#include <string>

#include "IdIOHandler.h"

// How long a connect waits for room in a listener's backlog when no
// ConnectTimeout is set.
inline constexpr int IdUnixSocketConnectTimeoutDefault = 10000;

class TIdIOHandlerUnixSocket : public TIdIOHandler {
 public:
  ~TIdIOHandlerUnixSocket() override;

  // The path of the socket to connect to.
  const std::string& GetPath() const { return FPath; }
  void SetPath(const std::string& AValue) { FPath = AValue; }
  // The descriptor while open, else -1.
  int GetHandle() const { return FHandle; }

  // Opens and connects to Path. A listener whose backlog is full is waited
  // for at most ConnectTimeout milliseconds (0 or IdTimeoutDefault:
  // IdUnixSocketConnectTimeoutDefault; IdTimeoutInfinite: no limit). A
  // refused or impossible connect raises EIdSocketError with its error
  // number and a message that names the path.
  void Open() override;
  void Close() override;
  // Reads what has already arrived (without waiting) so that a peer's close
  // is noticed; true while open and the peer has not closed, or while unread
  // input remains.
  bool Connected() override;
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
  bool Readable(int AMSec = IdTimeoutDefault) override;

 protected:
  // One receive; 0 when the peer has closed, -1 on failure.
  int ReadDataFromSource(TIdBytes& VBuffer) override;
  // One send; -1 on failure.
  int WriteDataToTarget(const TIdBytes& ABuffer, int AOffset, int ALength) override;
  bool SourceIsAvailable() override;
  // A reset, abort or broken pipe is returned (the base handler then closes
  // and reports it); every other failure raises the socket error.
  int CheckForError(int ALastResult) override;
  // The socket error, except a broken pipe: the peer has closed, which
  // raises EIdConnClosedGracefully.
  void RaiseError(int AError) override;

 private:
  void ConnectSocket();
  void CloseHandle();

  std::string FPath;
  int FHandle = -1;
  // The error number of the last failed transfer.
  int FLastError = 0;
};
