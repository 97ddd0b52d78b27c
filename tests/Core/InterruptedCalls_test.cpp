// A signal must not change a result. Each case sends a real SIGUSR1 (handler
// without SA_RESTART) to the thread blocked in a real wait, receive, send,
// connect or accept on a loopback socket, 200 ms in, and checks that the call
// still ends the way it would have without the signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "IdIOHandler.h"
#include "IdIOHandlerStack.h"
#include "IdSocks.h"
#include "IdStack.h"
#include "IdTCPClient.h"
#include "LoopbackServer.h"
#include "SignalDuringWait.h"
#include "StackUser.h"
#include "TestBytes.h"
#include "UseProxy.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// A call run with the signal sent 200 ms in: how long it took and whether
// the signal came while it ran.
struct TInterrupted {
  // Both fields are filled only when the call returns normally. An exception that leaves Run skips
  // the assignments and they stay zero, which is why calls that may raise are mostly wrapped in
  // Outcome.
  int Delivered = 0;
  TClock::duration Took{};

  void Run(const std::function<void()>& ACall) {
    const TClock::time_point LStart = TClock::now();
    // Created on the thread that makes the call, right before it, so that the 200 ms count from
    // the start of the call. It lives until Run returns, so the delivery count can still be read
    // from it after the call.
    TSignalDuringWait LSignal(200ms);
    ACall();
    Took = TClock::now() - LStart;
    Delivered = LSignal.Delivered();
  }
};

// What a call ended with, as text, so that a table can compare it.
std::string Outcome(const std::function<std::string()>& ACall) {
  // The prefix keeps an exception from passing for a normal result: a failed connect gives
  // "raised: Connect timed out.", which can never equal "connected". Only exceptions derived from
  // std::exception become text; others pass through.
  try {
    return ACall();
  } catch (const std::exception& E) {
    return std::string("raised: ") + E.what();
  }
}

sockaddr_in Loopback(std::uint16_t APort) {
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_port = htons(APort);
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return LAddr;
}

// A plain listening socket on an ephemeral loopback port.
int Listen(int ABacklog, std::uint16_t& VPort) {
  int LFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in LAddr = Loopback(0);
  socklen_t LLen = sizeof LAddr;
  // The order matters: bind with port 0 lets the kernel choose a port, and getsockname then
  // overwrites LAddr with the chosen one. If a step fails, the rest are skipped, the result is -1
  // and VPort keeps its old value.
  if (LFd < 0 || ::bind(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
      ::listen(LFd, ABacklog) != 0 || ::getsockname(LFd, reinterpret_cast<sockaddr*>(&LAddr), &LLen) != 0)
    return -1;
  VPort = ntohs(LAddr.sin_port);
  return LFd;
}

// Uses the system calls directly, so that the helper connections don't depend on the stack under
// test. Returns a descriptor the caller has to close, or -1 if the connection was refused or
// failed.
int PlainConnect(std::uint16_t APort) {
  int LFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in LAddr = Loopback(APort);
  if (::connect(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0) {
    ::close(LFd);
    return -1;
  }
  return LFd;
}

// A stack socket connected to the server.
TIdStackSocketHandle ConnectedSocket(TLoopbackServer& AServer) {
  // The server is started here, as its port is needed for the connect, so callers queue the script
  // steps beforehand. The caller has to disconnect the returned handle.
  TIdStackSocketHandle LFd = GStack->NewSocketHandle(Id_SOCK_STREAM, Id_IPPROTO_IP);
  GStack->Connect(LFd, "127.0.0.1", AServer.Start());
  return LFd;
}

// Sends without blocking until neither this socket nor its peer takes more.
void FillSendPath(int AFd) {
  // The old flags are saved and put back at the end, because the send under test has to block
  // again. A partial send counts as progress and the loop goes on; it stops at the first call that
  // takes nothing, normally because the buffers are full.
  const int LFlags = ::fcntl(AFd, F_GETFL);
  ::fcntl(AFd, F_SETFL, LFlags | O_NONBLOCK);
  const std::string LBlock(65536, 'x');
  while (::send(AFd, LBlock.data(), LBlock.size(), MSG_NOSIGNAL) > 0) {
  }
  ::fcntl(AFd, F_SETFL, LFlags);
}

// Each case does its own setup and teardown and wraps only the blocking call in I.Run, so that the
// signal falls in that call and not in the connect or the cleanup around it.
TEST(InterruptedCalls, StackCallsEndAsWithoutTheSignal) {
  TStackUser LStack;
  struct TCase {
    const char* Name;
    std::function<std::string(TInterrupted&)> Run;
    const char* Expected;
  };
  const TCase LCases[] = {
      {"a receive waiting for data",
       [](TInterrupted& I) {
         TLoopbackServer LServer;
         // The data comes about 600 ms after the start and the signal after 200 ms, so the receive
         // has been interrupted for some 400 ms before there is anything to return.
         LServer.Sleep(600).Send("late").ReceiveToEnd();
         TIdStackSocketHandle LFd = ConnectedSocket(LServer);
         std::string LResult;
         I.Run([&] {
           LResult = Outcome([&] {
             TIdBytes LBuffer(16);
             const int LCount = GStack->Receive(LFd, LBuffer);
             return "received " + std::string(LBuffer.begin(), LBuffer.begin() + LCount);
           });
         });
         // Disconnecting comes before Wait, since the script's last step reads until the client
         // closes its end.
         GStack->Disconnect(LFd);
         EXPECT_TRUE(LServer.Wait()) << LServer.Error();
         return LResult;
       },
       "received late"},
      {"a send waiting for room",
       [](TInterrupted& I) {
         TLoopbackServer LServer;
         LServer.Sleep(600).ReceiveToEnd();
         TIdStackSocketHandle LFd = ConnectedSocket(LServer);
         // Filled before the timed call, while the server is still in its 600 ms sleep, so that
         // the send starts without room and has to wait until the server reads.
         FillSendPath(LFd);
         std::string LResult;
         I.Run([&] {
           LResult = Outcome([&] {
             // A stream send may take only part of the 65536 bytes, so any positive count passes.
             const int LSent = GStack->Send(LFd, TIdBytes(65536, 'y'));
             return std::string(LSent > 0 ? "sent" : "sent nothing");
           });
         });
         GStack->Disconnect(LFd);
         EXPECT_TRUE(LServer.Wait()) << LServer.Error();
         return LResult;
       },
       "sent"},
      {"a connect waiting for the handshake",
       [](TInterrupted& I) {
         // A listener whose accept queue is full drops the SYN; the connect
         // blocks until a retransmission finds room, which a thread makes
         // 400 ms in.
         std::uint16_t LPort = 0;
         const int LListener = Listen(0, LPort);
         // On Linux a backlog of 0 still admits one finished connection. This one takes that
         // place, so the next SYN finds the queue full.
         const int LQueued = PlainConnect(LPort);
         EXPECT_GE(LQueued, 0);
         std::atomic<int> LAccepted{0};
         std::thread LServer([&] {
           std::this_thread::sleep_for(400ms);
           // The first accept takes the connection that filled the queue and so makes room; the
           // second waits for the one under test.
           for (int i = 0; i < 2; ++i) {
             const int LConn = ::accept(LListener, nullptr, nullptr);
             if (LConn < 0) return;
             ++LAccepted;
             ::close(LConn);
           }
         });
         TIdStackSocketHandle LFd = GStack->NewSocketHandle(Id_SOCK_STREAM, Id_IPPROTO_IP);
         std::string LResult;
         I.Run([&] {
           LResult = Outcome([&] {
             GStack->Connect(LFd, "127.0.0.1", LPort);
             return std::string("connected");
           });
         });
         // A connect that failed leaves the thread's second accept waiting.
         if (LResult != "connected") ::shutdown(LListener, SHUT_RDWR);
         LServer.join();
         // The text alone doesn't prove a connection, as a connect that returned early at the
         // signal could also look successful. Two accepted connections, the queued one and this
         // one, show that the handshake was completed. The join above makes the count final.
         if (LResult == "connected") {
           EXPECT_EQ(LAccepted.load(), 2) << "the listener saw the connection";
         }
         GStack->Disconnect(LFd);
         ::close(LQueued);
         ::close(LListener);
         return LResult;
       },
       "connected"},
      {"an accept waiting for a client",
       [](TInterrupted& I) {
         TIdStackSocketHandle LListener = GStack->NewSocketHandle(Id_SOCK_STREAM, Id_IPPROTO_IP);
         GStack->Bind(LListener, "127.0.0.1", 0);
         GStack->Listen(LListener, 4);
         std::string LIP;
         TIdPort LPort = 0;
         TIdIPVersion LVersion = Id_IPv4;
         GStack->GetSocketName(LListener, LIP, LPort, LVersion);
         // The port is captured by copy, because Accept is handed the same LPort variable on the
         // main thread while this thread sleeps.
         std::thread LClient([LPort] {
           std::this_thread::sleep_for(600ms);
           const int LFd = PlainConnect(LPort);
           if (LFd >= 0) ::close(LFd);
         });
         std::string LResult;
         I.Run([&] {
           const TIdStackSocketHandle LConn = GStack->Accept(LListener, LIP, LPort, LVersion);
           // A negative handle is reported with its error number, read at once, before another
           // stack call can change it.
           LResult =
               LConn >= 0 ? "accepted" : "failed with error " + std::to_string(GStack->WSGetLastError());
           if (LConn >= 0) GStack->Disconnect(LConn);
         });
         LClient.join();
         GStack->Disconnect(LListener);
         return LResult;
       },
       "accepted"},
      {"a wait of 1,000 ms on a silent peer",
       [](TInterrupted& I) {
         TLoopbackServer LServer;
         LServer.ReceiveToEnd();
         TIdStackSocketHandle LFd = ConnectedSocket(LServer);
         TOwnedPtr<TIdSocketList> LList(TIdSocketList::CreateSocketList());
         LList->Add(LFd);
         // Starts as the opposite of the expected answer, so that the result has to come from
         // SelectRead.
         bool LReadable = true;
         I.Run([&] { LReadable = LList->SelectRead(1000); });
         GStack->Disconnect(LFd);
         EXPECT_TRUE(LServer.Wait()) << LServer.Error();
         if (LReadable) return std::string("readable");
         // A wait that ended at the signal would show about 200 ms and be reported as too early.
         // The 50 ms below the full second allow for timer tolerance.
         return std::string(I.Took >= 950ms ? "not readable, after its time" : "not readable, too early");
       },
       "not readable, after its time"},
      {"a wait without limit for data",
       [](TInterrupted& I) {
         TLoopbackServer LServer;
         LServer.Sleep(600).Send("x").ReceiveToEnd();
         TIdStackSocketHandle LFd = ConnectedSocket(LServer);
         TOwnedPtr<TIdSocketList> LList(TIdSocketList::CreateSocketList());
         LList->Add(LFd);
         bool LReadable = false;
         I.Run([&] { LReadable = LList->SelectRead(IdTimeoutInfinite); });
         GStack->Disconnect(LFd);
         EXPECT_TRUE(LServer.Wait()) << LServer.Error();
         return std::string(LReadable ? "readable" : "not readable");
       },
       "readable"},
      {"a wait on several lists without limit",
       [](TInterrupted& I) {
         TLoopbackServer LServer;
         LServer.Sleep(600).Send("x").ReceiveToEnd();
         TIdStackSocketHandle LFd = ConnectedSocket(LServer);
         TOwnedPtr<TIdSocketList> LRead(TIdSocketList::CreateSocketList());
         TOwnedPtr<TIdSocketList> LExcept(TIdSocketList::CreateSocketList());
         LRead->Add(LFd);
         LExcept->Add(LFd);
         bool LReady = false;
         I.Run(
             [&] { LReady = TIdSocketList::Select(LRead.get(), nullptr, LExcept.get(), IdTimeoutInfinite); });
         GStack->Disconnect(LFd);
         EXPECT_TRUE(LServer.Wait()) << LServer.Error();
         if (!LReady) return std::string("not ready");
         // After the wait each list should hold only its ready sockets: LFd stays in LRead and is
         // gone from LExcept. Lists left as they were passed in would still have it in both and
         // give "wrong sets".
         return std::string(LRead->ContainsSocket(LFd) && LExcept->Count() == 0 ? "readable" : "wrong sets");
       },
       "readable"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TInterrupted LInterrupted;
    EXPECT_EQ(LCase.Run(LInterrupted), LCase.Expected);
    // A call that ended before 200 ms would pass without having been interrupted, so its result
    // would prove nothing.
    EXPECT_GE(LInterrupted.Delivered, 1) << "the signal came after the call had ended";
  }
}

TEST(InterruptedCalls, ReadLnKeepsItsTimeOut) {
  struct TCase {
    const char* Name;
    int ReadTimeout;
    std::function<void(TLoopbackServer&)> Script;
    std::string Line;
    bool TimedOut;
    // The bounds tell a kept time-out from a broken one: a read cut off at the signal takes about
    // 200 ms, below both lower bounds. The second row allows 550 ms rather than 600, since the
    // server's sleep begins before the timed read does.
    TClock::duration AtLeast;
    TClock::duration AtMost;
  };
  const TCase LCases[] = {
      {"3,000 ms, nothing comes", 3000, [](TLoopbackServer& S) { S.ReceiveToEnd(); }, "", true, 2900ms,
       6000ms},
      {"no limit, a line comes later", IdTimeoutDefault,
       [](TLoopbackServer& S) { S.Sleep(600).Send("late line\r\n").ReceiveToEnd(); }, "late line", false,
       550ms, 5000ms},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LCase.Script(LServer);
    TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
    LClient->SetHost("127.0.0.1");
    LClient->SetPort(LServer.Start());
    LClient->SetReadTimeout(LCase.ReadTimeout);
    LClient->Connect();
    // A timed-out ReadLn is expected to give an empty line, so this start value shows whether the
    // assignment took place at all.
    std::string LLine = "(not read)";
    TInterrupted LInterrupted;
    LInterrupted.Run([&] { LLine = LClient->GetIOHandler()->ReadLn(); });
    EXPECT_EQ(LLine, LCase.Line);
    // An empty line could also have been sent by the peer; the flag tells the two apart.
    EXPECT_EQ(LClient->GetIOHandler()->GetReadLnTimedOut(), LCase.TimedOut);
    EXPECT_GE(LInterrupted.Took, LCase.AtLeast);
    EXPECT_LE(LInterrupted.Took, LCase.AtMost);
    EXPECT_GE(LInterrupted.Delivered, 1);
    LClient->Disconnect();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

TEST(InterruptedCalls, AConnectUnderATimeOutKeepsItsTime) {
  // The listener's accept queue is full, so the connect can only time out.
  std::uint16_t LPort = 0;
  const int LListener = Listen(0, LPort);
  ASSERT_GE(LListener, 0);
  const int LQueued = PlainConnect(LPort);
  ASSERT_GE(LQueued, 0);
  TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
  LClient->SetHost("127.0.0.1");
  LClient->SetPort(LPort);
  LClient->SetConnectTimeout(1000);
  TInterrupted LInterrupted;
  std::string LOutcome;
  LInterrupted.Run([&] {
    LOutcome = Outcome([&] {
      LClient->Connect();
      return std::string("connected");
    });
  });
  // The text shows that the connect ended by its own limit and not with an error caused by the
  // signal; the lower bound below shows that the limit of 1000 ms wasn't cut short.
  EXPECT_EQ(LOutcome, "raised: Connect timed out.");
  EXPECT_GE(LInterrupted.Took, 950ms);
  EXPECT_LE(LInterrupted.Took, 4000ms);
  EXPECT_GE(LInterrupted.Delivered, 1);
  ::close(LQueued);
  ::close(LListener);
}

TEST(InterruptedCalls, ASocksNegotiationWaitsForALateProxy) {
  const auto B = [](std::initializer_list<int> AValues) { return testbytes::Bytes(AValues); };
  TLoopbackServer LServer;
  // Method choice and reply each come 600 ms late; the request is CONNECT
  // 127.0.0.1:7, the reply grants it and the tunnel then greets.
  LServer.Receive(3).Sleep(600).Send(B({5, 0})).Receive(10).Sleep(600);
  // The reply is 10 bytes: version 5, result 0, a reserved 0, address type 1, four address bytes
  // and port 0x0438, which is 1080. The greeting follows in the same send, so the negotiation must
  // consume exactly those 10 bytes or ReadLn would not see "HELLO".
  LServer.Send(B({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}) + "HELLO\r\n").ReceiveToEnd();
  // Declared before the handler and so destroyed after it, because the handler is given only the
  // plain pointer.
  TOwnedPtr<TIdSocksInfo> LSocks = UseProxy(LServer.Start());
  TOwnedPtr<TIdIOHandlerStack> LHandler(TComponent::Create<TIdIOHandlerStack>());
  LHandler->SetTransparentProxy(LSocks.get());
  LHandler->SetHost("127.0.0.1");
  // Host and port name the target requested from the proxy; nothing has to listen on port 7, as
  // the scripted server answers in its place.
  LHandler->SetPort(7);
  // A limit, so that a fault fails the test instead of hanging it.
  LHandler->SetReadTimeout(5000);
  TInterrupted LInterrupted;
  std::string LOutcome;
  LInterrupted.Run([&] {
    LOutcome = Outcome([&] {
      LHandler->Open();
      return LHandler->ReadLn();
    });
  });
  EXPECT_EQ(LOutcome, "HELLO");
  EXPECT_GE(LInterrupted.Delivered, 1);
  LHandler->Close();
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

}  // namespace
