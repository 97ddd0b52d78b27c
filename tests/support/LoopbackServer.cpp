/*
 * Plays a list of recorded steps on one TCP connection from a background thread, while the test
 * thread starts it, signals it and reads the result. The chaining methods fill FSteps, which the
 * thread reads without a lock, so the script must be complete before Start. Run accepts the first
 * connection and hands the steps in turn to PlayStep, stopping at the first that fails. FLock
 * guards the text received, the error and the progress flags, and FChanged announces changes to
 * them. FStop and the wake pipe end the thread's waits on destruction.
 */
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using TClock = std::chrono::steady_clock;

TLoopbackServer::TLoopbackServer() {
  // If no pipe can be made, both ends are marked -1, and WaitFd then polls the socket alone.
  if (pipe(FWakePipe) != 0) FWakePipe[0] = FWakePipe[1] = -1;
}

// The thread uses the sockets and the pipe, so it is told to stop and joined before any of them is
// closed.
TLoopbackServer::~TLoopbackServer() {
  FStop.store(true);
  // The byte is never read back, so the pipe stays readable and every later poll in WaitFd sees
  // the stop as well.
  if (FWakePipe[1] >= 0) {
    char LByte = 1;
    (void)!write(FWakePipe[1], &LByte, 1);
  }
  // The pipe reaches poll alone; the Sleep and WaitSignal steps wait on FChanged instead.
  FChanged.notify_all();
  // Not joinable when Start was never called or failed before it made the thread.
  if (FThread.joinable()) FThread.join();
  CloseConn();
  if (FListenFd >= 0) close(FListenFd);
  for (int LFd : FWakePipe)
    if (LFd >= 0) close(LFd);
}

// ------------------------------------------------------------------- script

TLoopbackServer& TLoopbackServer::Send(const std::string& ABytes) {
  // Nothing is sent here: like the other script methods, this one records a step for PlayStep and
  // returns the object for chaining.
  FSteps.push_back({TKind::Send, ABytes, 0, 0});
  return *this;
}
TLoopbackServer& TLoopbackServer::Receive(size_t ACount) {
  FSteps.push_back({TKind::Receive, {}, ACount, 0});
  return *this;
}
TLoopbackServer& TLoopbackServer::ReceiveUntil(const std::string& ATerminator) {
  FSteps.push_back({TKind::ReceiveUntil, ATerminator, 0, 0});
  return *this;
}
TLoopbackServer& TLoopbackServer::ReceiveToEnd() {
  FSteps.push_back({TKind::ReceiveToEnd, {}, 0, 0});
  return *this;
}
TLoopbackServer& TLoopbackServer::Sleep(int AMilliseconds) {
  // FValue holds the milliseconds for a Sleep step, but the direction for a Shutdown step.
  FSteps.push_back({TKind::Sleep, {}, 0, AMilliseconds});
  return *this;
}
TLoopbackServer& TLoopbackServer::ShutdownWrite() {
  return Shutdown(SHUT_WR);
}
TLoopbackServer& TLoopbackServer::Shutdown(int AHow) {
  FSteps.push_back({TKind::Shutdown, {}, 0, AHow});
  return *this;
}
TLoopbackServer& TLoopbackServer::Close() {
  FSteps.push_back({TKind::Close, {}, 0, 0});
  return *this;
}
TLoopbackServer& TLoopbackServer::Reset() {
  FSteps.push_back({TKind::Reset, {}, 0, 0});
  return *this;
}
TLoopbackServer& TLoopbackServer::WaitSignal() {
  FSteps.push_back({TKind::WaitSignal, {}, 0, 0});
  return *this;
}
TLoopbackServer& TLoopbackServer::Accept() {
  FSteps.push_back({TKind::Accept, {}, 0, 0});
  return *this;
}

// ------------------------------------------------------------------ control

std::uint16_t TLoopbackServer::Start() {
  FListenFd = socket(FIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (FListenFd < 0) {
    Fail(std::string("socket: ") + std::strerror(errno));
    return 0;
  }
  // The zeroed address leaves the port at 0, which lets the system choose a free one. getsockname
  // later overwrites LAddr with the port chosen.
  sockaddr_storage LAddr;
  std::memset(&LAddr, 0, sizeof(LAddr));
  socklen_t LLen;
  if (FIPv6) {
    auto* L6 = reinterpret_cast<sockaddr_in6*>(&LAddr);
    L6->sin6_family = AF_INET6;
    L6->sin6_addr = in6addr_loopback;
    LLen = sizeof(sockaddr_in6);
  } else {
    auto* L4 = reinterpret_cast<sockaddr_in*>(&LAddr);
    L4->sin_family = AF_INET;
    L4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    LLen = sizeof(sockaddr_in);
  }
  // Since listen comes before the thread starts, a client may connect as soon as Start returns:
  // the connection waits in the backlog until AcceptOne takes it.
  if (bind(FListenFd, reinterpret_cast<sockaddr*>(&LAddr), LLen) != 0 || listen(FListenFd, 8) != 0 ||
      getsockname(FListenFd, reinterpret_cast<sockaddr*>(&LAddr), &LLen) != 0) {
    Fail(std::string("listen: ") + std::strerror(errno));
    return 0;
  }
  FPort = ntohs(FIPv6 ? reinterpret_cast<sockaddr_in6*>(&LAddr)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&LAddr)->sin_port);
  // Started last, because Run uses FListenFd and FSteps at once. A failure above leaves no thread
  // behind, and Start returns 0.
  FThread = std::thread([this] { Run(); });
  return FPort;
}

// Waits for FDone, which Run sets after a failed script too, so the result also needs FError to be
// empty.
bool TLoopbackServer::Wait(int AMilliseconds) {
  std::unique_lock<std::mutex> LLock(FLock);
  bool LDone = FChanged.wait_for(LLock, std::chrono::milliseconds(AMilliseconds), [this] { return FDone; });
  // FError is set directly because Fail would lock FLock again, and a std::mutex must not be
  // locked twice by one thread. An earlier error is kept.
  if (!LDone && FError.empty()) FError = "the script did not finish in time";
  return LDone && FError.empty();
}

void TLoopbackServer::Signal() {
  {
    std::lock_guard<std::mutex> LLock(FLock);
    // The flag stays set until a WaitSignal step clears it, so a signal given before that step is
    // reached still counts. Two signals given before it count as one.
    FSignalled = true;
  }
  FChanged.notify_all();
}

// Run publishes the index before it plays the step, so true means that the step was begun, not
// that it is finished. The end of the script counts as past every step.
bool TLoopbackServer::WaitForStep(size_t AIndex, int AMilliseconds) {
  std::unique_lock<std::mutex> LLock(FLock);
  return FChanged.wait_for(LLock, std::chrono::milliseconds(AMilliseconds), [&] {
    return FCurrentStep >= AIndex || FDone;
  }) && FCurrentStep >= AIndex;
}

std::string TLoopbackServer::Received() const {
  // The copy is made under the lock because the thread may be appending at the same moment.
  std::lock_guard<std::mutex> LLock(FLock);
  return FReceived;
}

std::string TLoopbackServer::Error() const {
  std::lock_guard<std::mutex> LLock(FLock);
  return FError;
}

std::uint16_t TLoopbackServer::UnusedPort() {
  int LFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (LFd < 0) return 0;
  sockaddr_in LAddr;
  std::memset(&LAddr, 0, sizeof(LAddr));
  LAddr.sin_family = AF_INET;
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t LLen = sizeof(LAddr);
  std::uint16_t LPort = 0;
  // The port is read back with getsockname, since the bind asked for port 0. A failure of either
  // call leaves LPort at 0, which is also what the caller gets.
  if (bind(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) == 0 &&
      getsockname(LFd, reinterpret_cast<sockaddr*>(&LAddr), &LLen) == 0)
    LPort = ntohs(LAddr.sin_port);
  // Kept bound, never listening, until the process ends: a port given back
  // could be taken by another test's listener or outgoing connection (even a
  // peer's connection to this very port) before it is used.
  if (LPort == 0) close(LFd);
  return LPort;
}

// ------------------------------------------------------------------- thread

TClock::time_point TLoopbackServer::Deadline() const {
  return TClock::now() + std::chrono::milliseconds(FStepTimeoutMs);
}

void TLoopbackServer::Fail(const std::string& AWhy) {
  std::lock_guard<std::mutex> LLock(FLock);
  // The first error wins: later ones are often mere results of it. Callers must not hold FLock.
  if (FError.empty()) FError = AWhy;
}

void TLoopbackServer::CloseConn() {
  if (FConnFd >= 0) {
    close(FConnFd);
    // The -1 makes a second call harmless, so Run can call this at its end whatever the Close and
    // Reset steps did before.
    FConnFd = -1;
  }
}

// Polls the descriptor together with the wake pipe. The time left is worked out anew on each pass,
// so interrupted polls do not extend the deadline. With AFd at -1, as after a Close step, poll
// ignores the entry and the wait runs until the deadline or a stop.
bool TLoopbackServer::WaitFd(int AFd, bool AForWrite, TClock::time_point ADeadline) {
  for (;;) {
    if (FStop.load()) return false;
    auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now());
    if (LLeft.count() <= 0) return false;
    pollfd LFds[2] = {{AFd, static_cast<short>(AForWrite ? POLLOUT : POLLIN), 0}, {FWakePipe[0], POLLIN, 0}};
    int LRc = poll(LFds, FWakePipe[0] >= 0 ? 2 : 1, static_cast<int>(LLeft.count()));
    if (LRc < 0 && errno == EINTR) continue;
    if (LRc < 0) return false;
    // Checked before the socket, so a stop wins even when data is ready too. Without a pipe this
    // entry is not polled and its revents stays 0.
    if (LFds[1].revents) return false;
    // Hang-ups and errors count as ready as well; the send or recv that follows finds out which it
    // was.
    if (LFds[0].revents) return true;
  }
}

bool TLoopbackServer::AcceptOne(TClock::time_point ADeadline) {
  if (!WaitFd(FListenFd, false, ADeadline)) {
    Fail("no connection was accepted in time");
    return false;
  }
  // The previous connection is closed only once a new one is waiting, so its peer sees no close
  // while the Accept step still waits.
  CloseConn();
  FConnFd = accept(FListenFd, nullptr, nullptr);
  if (FConnFd < 0) {
    Fail(std::string("accept: ") + std::strerror(errno));
    return false;
  }
  ++FAccepted;
  return true;
}

// Returns false when the script must end, with the reason recorded under the step's index. Most
// steps work on FConnFd, whichever connection was accepted last.
bool TLoopbackServer::PlayStep(const TStep& AStep, size_t AIndex) {
  const std::string LWhere = "step " + std::to_string(AIndex) + ": ";
  char LBuffer[65536];
  switch (AStep.FKind) {
    case TKind::Send: {
      size_t LSent = 0;
      auto LDeadline = Deadline();
      while (LSent < AStep.FBytes.size()) {
        if (!WaitFd(FConnFd, true, LDeadline)) {
          Fail(LWhere + "send timed out");
          return false;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could
        // end the whole test program.
        ssize_t LRc = send(FConnFd, AStep.FBytes.data() + LSent, AStep.FBytes.size() - LSent, MSG_NOSIGNAL);
        if (LRc < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          Fail(LWhere + "send: " + std::strerror(errno));
          return false;
        }
        // send may take fewer bytes than offered, so the loop goes on from the first one not yet
        // taken.
        LSent += static_cast<size_t>(LRc);
      }
      return true;
    }
    case TKind::Receive:
    case TKind::ReceiveUntil:
    case TKind::ReceiveToEnd: {
      std::string LGot;
      // One deadline for the whole step: a peer that trickles single bytes does not renew it.
      auto LDeadline = Deadline();
      for (;;) {
        // Tested before any wait, so Receive(0) succeeds without data.
        if (AStep.FKind == TKind::Receive && LGot.size() >= AStep.FCount) return true;
        if (AStep.FKind == TKind::ReceiveUntil && LGot.size() >= AStep.FBytes.size() &&
            LGot.compare(LGot.size() - AStep.FBytes.size(), AStep.FBytes.size(), AStep.FBytes) == 0)
          return true;
        if (!WaitFd(FConnFd, false, LDeadline)) {
          Fail(LWhere + "receive timed out after " + std::to_string(LGot.size()) + " bytes");
          return false;
        }
        // Exactly what the step asks for, so later steps see the rest.
        size_t LWant = sizeof(LBuffer);
        // Receive(70000) asks for at most 65536 bytes first and, if it gets them, for 4464 next.
        // The test above ensures that the difference is not 0.
        if (AStep.FKind == TKind::Receive) LWant = std::min(LWant, AStep.FCount - LGot.size());
        if (AStep.FKind == TKind::ReceiveUntil) {
          // Peek, then take the bytes up to the end of the terminator only.
          ssize_t LPeeked = recv(FConnFd, LBuffer, sizeof(LBuffer), MSG_PEEK);
          if (LPeeked > 0) {
            const std::string& LTerm = AStep.FBytes;
            std::string LSeen = LGot;
            LSeen.append(LBuffer, static_cast<size_t>(LPeeked));
            // The earliest start at which a match can end in new bytes, so a terminator split
            // between two reads is found. With a 4-byte CR LF CR LF, LGot "ab" CR LF and CR LF
            // "XY" peeked, the search starts at 4 - 4 + 1 = 1 and finds position 2. LWant is then
            // 2 + 4 - 4 = 2, which leaves "XY" in the socket.
            size_t LFrom = LGot.size() >= LTerm.size() ? LGot.size() - LTerm.size() + 1 : 0;
            size_t LPos = LTerm.empty() ? 0 : LSeen.find(LTerm, LFrom);
            LWant =
                LPos == std::string::npos ? static_cast<size_t>(LPeeked) : LPos + LTerm.size() - LGot.size();
          }
        }
        ssize_t LRc = recv(FConnFd, LBuffer, LWant, 0);
        if (LRc < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          // For ReceiveToEnd a reset is as good an end as an orderly close; for the other two
          // kinds it is a failure.
          if (AStep.FKind == TKind::ReceiveToEnd && errno == ECONNRESET) return true;
          Fail(LWhere + "recv: " + std::strerror(errno));
          return false;
        }
        if (LRc == 0) {
          if (AStep.FKind == TKind::ReceiveToEnd) return true;
          Fail(LWhere + "peer closed after " + std::to_string(LGot.size()) + " bytes");
          return false;
        }
        LGot.append(LBuffer, static_cast<size_t>(LRc));
        // LGot belongs to this step alone, while FReceived gathers the bytes of the whole script
        // for Received. The lock ends with this pass, before the next wait.
        std::lock_guard<std::mutex> LLock(FLock);
        FReceived.append(LBuffer, static_cast<size_t>(LRc));
      }
    }
    case TKind::Sleep: {
      // Interruptible by destruction.
      std::unique_lock<std::mutex> LLock(FLock);
      // Signal and Run notify FChanged too; the predicate keeps such a wake-up from cutting the
      // sleep short.
      FChanged.wait_for(LLock, std::chrono::milliseconds(AStep.FValue), [this] { return FStop.load(); });
      return !FStop.load();
    }
    case TKind::Shutdown:
      if (shutdown(FConnFd, AStep.FValue) != 0) {
        Fail(LWhere + "shutdown: " + std::strerror(errno));
        return false;
      }
      return true;
    case TKind::Close:
      CloseConn();
      return true;
    case TKind::Reset: {
      // Lingering on with a time of 0 makes the close drop unsent data and reset the connection.
      // It must be set before CloseConn, while the socket is still open.
      linger LLinger{1, 0};
      setsockopt(FConnFd, SOL_SOCKET, SO_LINGER, &LLinger, sizeof(LLinger));
      CloseConn();
      return true;
    }
    case TKind::WaitSignal: {
      std::unique_lock<std::mutex> LLock(FLock);
      bool LGot = FChanged.wait_for(LLock, std::chrono::milliseconds(FStepTimeoutMs),
                                    [this] { return FSignalled || FStop.load(); });
      if (!LGot || FStop.load()) {
        // FLock is held here, so FError is set without Fail, which would lock it again.
        if (FError.empty()) FError = LWhere + "no signal came";
        return false;
      }
      // Consumes the signal, so the next WaitSignal step needs a new one.
      FSignalled = false;
      return true;
    }
    case TKind::Accept:
      return AcceptOne(Deadline());
  }
  return false;
}

// The first connection is accepted without an Accept step. Whether the script ends, fails or is
// stopped, the lines after the loop run, so Wait need not sit out its time.
void TLoopbackServer::Run() {
  if (AcceptOne(Deadline())) {
    for (size_t i = 0; i < FSteps.size(); ++i) {
      {
        std::lock_guard<std::mutex> LLock(FLock);
        FCurrentStep = i;
      }
      FChanged.notify_all();
      if (!PlayStep(FSteps[i], i)) break;
    }
  }
  // Closed before FDone is set: once Wait has seen the end, the connection is closed.
  CloseConn();
  {
    std::lock_guard<std::mutex> LLock(FLock);
    FCurrentStep = FSteps.size();
    FDone = true;
  }
  FChanged.notify_all();
}
