// A test-only I/O handler over one end of a real socketpair(); the test
// plays the peer on the other end. It moves bytes with recv/send and waits
// with poll, so every buffering, line and time-out rule of the base handler
// runs on real bytes. Each raw send is recorded, so tests can see how many
// sends a write produced.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IdIOHandler.h"
#include "IdResourceStringsCore.h"

// The error a failed raw transfer raises in this handler.
class ETestSocketError : public EIdException {
 public:
  explicit ETestSocketError(int AError)
      : EIdException("Socket Error # " + std::to_string(AError)), FError(AError) {}
  int Error() const { return FError; }

 private:
  int FError;
};

class TSocketPairIOHandler : public TIdIOHandler {
 public:
  // Waits for readability never last longer than this, so a faulty test
  // fails with a time-out instead of hanging the run.
  static constexpr int SafetyWaitMs = 10000;

  ~TSocketPairIOHandler() override { ClosePeer(); }

  // A fresh socket pair on every open.
  void Open() override {
    TIdIOHandler::Open();
    CloseSocket();
    ClosePeer();
    int LFds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, LFds) != 0) throw std::runtime_error("socketpair");
    FFd = LFds[0];
    FPeerFd = LFds[1];
  }

  void Close() override {
    CloseSocket();
    TIdIOHandler::Close();
  }

  // As the socket handler does: a noted peer close closes this side; the
  // handler is disconnected once its socket is gone.
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override {
    bool LDisconnected;
    if (FClosedGracefully) {
      if (FFd >= 0) Close();
      LDisconnected = true;
    } else {
      LDisconnected = FFd < 0;
    }
    if (LDisconnected && ARaiseExceptionIfDisconnected && (FInputBuffer->GetSize() == 0 || AIgnoreBuffer)) {
      RaiseConnClosedGracefully();
    }
  }

  bool Readable(int AMSec = IdTimeoutDefault) override {
    if (FFd < 0) return false;
    int LWait = (AMSec < 0 || AMSec > SafetyWaitMs) ? SafetyWaitMs : AMSec;
    pollfd LPoll{FFd, POLLIN, 0};
    int LResult;
    do {
      LResult = ::poll(&LPoll, 1, LWait);
    } while (LResult < 0 && errno == EINTR);
    return LResult > 0;
  }

  // The capture engine, reachable for tests with any object.
  using TIdIOHandler::PerformCapture;

  // ---- The peer's side
  int PeerFd() const { return FPeerFd; }
  int SocketFd() const { return FFd; }

  void PeerWrite(const std::string& AData) const {
    size_t LDone = 0;
    while (LDone < AData.size()) {
      ssize_t LSent = ::send(FPeerFd, AData.data() + LDone, AData.size() - LDone, MSG_NOSIGNAL);
      if (LSent <= 0) throw std::runtime_error("peer send failed");
      LDone += static_cast<size_t>(LSent);
    }
  }

  // Everything that arrives at the peer within AWaitMs of silence.
  std::string PeerRead(int AWaitMs = 30) const {
    std::string LResult;
    char LBuf[65536];
    while (true) {
      pollfd LPoll{FPeerFd, POLLIN, 0};
      if (::poll(&LPoll, 1, AWaitMs) <= 0) break;
      ssize_t LGot = ::recv(FPeerFd, LBuf, sizeof(LBuf), 0);
      if (LGot <= 0) break;
      LResult.append(LBuf, static_cast<size_t>(LGot));
    }
    return LResult;
  }

  // True when the peer sees the handler's side closed (end of stream).
  bool PeerSeesClose(int AWaitMs = 1000) const {
    pollfd LPoll{FPeerFd, POLLIN, 0};
    if (::poll(&LPoll, 1, AWaitMs) <= 0) return false;
    char LByte;
    return ::recv(FPeerFd, &LByte, 1, MSG_PEEK) == 0;
  }

  void PeerShutdownWrite() const { ::shutdown(FPeerFd, SHUT_WR); }

  void ClosePeer() {
    if (FPeerFd >= 0) ::close(FPeerFd);
    FPeerFd = -1;
  }

  // Sizes of the raw sends, in order, and the number of raw receives.
  std::vector<int> Sends;
  int Receives = 0;
  // Called on the reading thread around each raw receive, with its number
  // (1 for the first): after one, a test can send the next piece, so that
  // each piece is a receive of its own; before one, it can let time pass
  // inside a read, as a slow network would.
  std::function<void(int AReceive)> BeforeReceive;
  std::function<void(int AReceive)> AfterReceive;

 protected:
  int ReadDataFromSource(TIdBytes& VBuffer) override {
    ++Receives;
    if (BeforeReceive) BeforeReceive(Receives);
    ssize_t LGot;
    do {
      LGot = ::recv(FFd, VBuffer.data(), VBuffer.size(), 0);
    } while (LGot < 0 && errno == EINTR);
    if (LGot < 0) {
      FLastError = errno;
      return -1;
    }
    if (AfterReceive) AfterReceive(Receives);
    return static_cast<int>(LGot);
  }

  int WriteDataToTarget(const TIdBytes& ABuffer, int AOffset, int ALength) override {
    ssize_t LSent = ::send(FFd, ABuffer.data() + AOffset, static_cast<size_t>(ALength), MSG_NOSIGNAL);
    if (LSent < 0) {
      FLastError = errno;
      return -1;
    }
    Sends.push_back(static_cast<int>(LSent));
    return static_cast<int>(LSent);
  }

  bool SourceIsAvailable() override { return FFd >= 0; }

  // The codes a socket handler treats as a lost connection are returned;
  // every other one raises at once.
  int CheckForError(int /*ALastResult*/) override {
    switch (FLastError) {
      case ESHUTDOWN:
      case ECONNABORTED:
      case ECONNRESET:
      case ETIMEDOUT:
      case EPIPE:
        return FLastError;
      default:
        RaiseError(FLastError);
    }
    return FLastError;
  }

  void RaiseError(int AError) override { throw ETestSocketError(AError); }

 private:
  void CloseSocket() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

  int FFd = -1;
  int FPeerFd = -1;
  int FLastError = 0;
};
