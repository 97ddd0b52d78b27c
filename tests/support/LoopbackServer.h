// A scripted TCP peer for tests: a thread that listens on 127.0.0.1 (port
// chosen by the system), accepts one connection and plays a script of steps
// on it, recording every byte it receives (on ::1 with SetIPv6).
//
//   TLoopbackServer LServer;
//   LServer.Receive(5).Send("hello").ShutdownWrite().ReceiveToEnd();
//   LServer.Start();
//   ... connect a client to 127.0.0.1:LServer.Port() ...
//   EXPECT_TRUE(LServer.Wait()) << LServer.Error();
//   EXPECT_EQ(LServer.Received(), "...");
//
// Every wait is bounded (StepTimeout, default 5 s), and destruction stops
// the thread wherever it is, so no test can hang on its peer. Only POSIX
// calls are used: the helper is linked into every test program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TLoopbackServer {
 public:
  TLoopbackServer();
  ~TLoopbackServer();
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  // ---- The script, played in order once a connection is accepted.
  // Sends the bytes.
  TLoopbackServer& Send(const std::string& ABytes);
  // Receives exactly ACount bytes.
  TLoopbackServer& Receive(size_t ACount);
  // Receives until the bytes received in this step end with ATerminator.
  TLoopbackServer& ReceiveUntil(const std::string& ATerminator);
  // Receives until the peer closes its side.
  TLoopbackServer& ReceiveToEnd();
  TLoopbackServer& Sleep(int AMilliseconds);
  // shutdown() of the sending side (SHUT_WR), or another direction.
  TLoopbackServer& ShutdownWrite();
  TLoopbackServer& Shutdown(int AHow);
  // An orderly close.
  TLoopbackServer& Close();
  // A close with SO_LINGER 0: the peer gets a reset.
  TLoopbackServer& Reset();
  // Waits until the test calls Signal() (bounded like every wait).
  TLoopbackServer& WaitSignal();
  // Accepts the next connection; later steps act on it.
  TLoopbackServer& Accept();

  // Bounds every wait of a step; set before Start.
  void SetStepTimeout(int AMilliseconds) { FStepTimeoutMs = AMilliseconds; }
  // Listens on ::1 instead of 127.0.0.1; set before Start.
  void SetIPv6(bool AValue) { FIPv6 = AValue; }

  // Listens and starts the thread. Returns the port.
  std::uint16_t Start();
  std::uint16_t Port() const { return FPort; }

  // Waits (at most AMilliseconds) for the script to end. True when it ran to
  // its end without a failure.
  bool Wait(int AMilliseconds = 10000);
  // Lets a WaitSignal step go on.
  void Signal();
  // Waits until the script has reached (or passed) step AIndex (0-based).
  bool WaitForStep(size_t AIndex, int AMilliseconds = 5000);

  // Everything received so far.
  std::string Received() const;
  // Why the script stopped early; empty when it did not.
  std::string Error() const;
  // Number of connections accepted.
  int AcceptedCount() const { return FAccepted.load(); }

  // A loopback port with no listener: bound and never listening until the
  // process ends, so that connections to it are refused.
  static std::uint16_t UnusedPort();

 private:
  enum class TKind {
    Send,
    Receive,
    ReceiveUntil,
    ReceiveToEnd,
    Sleep,
    Shutdown,
    Close,
    Reset,
    WaitSignal,
    Accept
  };
  struct TStep {
    TKind FKind;
    std::string FBytes;
    size_t FCount = 0;
    int FValue = 0;
  };

  void Run();
  bool PlayStep(const TStep& AStep, size_t AIndex);
  // Waits for AFd to become readable (or writable); false on time-out or
  // stop.
  bool WaitFd(int AFd, bool AForWrite, std::chrono::steady_clock::time_point ADeadline);
  bool AcceptOne(std::chrono::steady_clock::time_point ADeadline);
  void Fail(const std::string& AWhy);
  void CloseConn();
  std::chrono::steady_clock::time_point Deadline() const;

  std::vector<TStep> FSteps;
  int FStepTimeoutMs = 5000;
  bool FIPv6 = false;
  int FListenFd = -1;
  int FConnFd = -1;
  int FWakePipe[2] = {-1, -1};
  std::uint16_t FPort = 0;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};

  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::string FReceived;
  std::string FError;
  bool FDone = false;
  bool FSignalled = false;
  size_t FCurrentStep = 0;
};
