/*
 * Checks TIdSocketHandle against real loopback sockets, from an empty handle through connecting,
 * waiting, binding and accepting to the release of its descriptor. In many tests a scripted
 * TLoopbackServer plays the peer: the test writes the script first, Connected starts the server
 * and connects a handle to it, and Signal, WaitForStep and Wait keep both sides in step. What the
 * handle reports is compared with the peer's record or with direct system calls on the descriptor.
 * One test replaces the process-wide GSocketListClass and must put it back. The expected error
 * numbers and the look into /proc tie the tests to Linux.
 */
#include "IdSocketHandle.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "IdAntiFreezeBase.h"
#include "IdStackUnix.h"
#include "LoopbackServer.h"
#include "ReturnsWithin.h"
#include "StackUser.h"

namespace {

using namespace std::chrono_literals;

using THandlePtr = TOwnedPtr<TIdSocketHandle>;

// A listening socket on a given loopback port (taken for the test's
// duration), or -1 when the port is in use.
int OccupyPort(std::uint16_t APort) {
  int LFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_port = htons(APort);
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) != 0 || listen(LFd, 1) != 0) {
    close(LFd);
    return -1;
  }
  return LFd;
}

// Three consecutive loopback ports that are free right now.
std::uint16_t FreePortRange() {
  std::mt19937 LRandom(std::random_device{}());
  std::uniform_int_distribution<int> LBase(20000, 60000);
  for (int LTry = 0; LTry < 50; ++LTry) {
    auto LPort = static_cast<std::uint16_t>(LBase(LRandom));
    // All three sockets are opened before the result is judged, so the ports are known to be free
    // at the same time. The base is at most 60000, which makes 60002 the highest port and keeps
    // the 16-bit arithmetic from wrapping.
    int LFds[3] = {OccupyPort(LPort), OccupyPort(static_cast<std::uint16_t>(LPort + 1)),
                   OccupyPort(static_cast<std::uint16_t>(LPort + 2))};
    bool LFree = LFds[0] >= 0 && LFds[1] >= 0 && LFds[2] >= 0;
    // The probes are closed even on success, because the caller has to bind these ports itself.
    for (int LFd : LFds)
      if (LFd >= 0) close(LFd);
    if (LFree) return LPort;
  }
  // Zero is never a usable result here, so callers can test for it as "no range found in 50
  // tries".
  return 0;
}

// A read list that runs a step right before its wait begins: the moment at
// which another thread's CloseSocket can empty it.
class TBeforeWaitList : public TIdSocketListUnix {
 public:
  // Static because the lists are made by a factory without arguments, which leaves the test no
  // instance to set the step on.
  static std::function<void()> GBeforeWait;
  bool SelectRead(int ATimeout) override {
    // The exchange empties the hook before the step runs, so it fires once, and later waits go
    // straight to the inherited SelectRead.
    if (GBeforeWait) std::exchange(GBeforeWait, nullptr)();
    return TIdSocketListUnix::SelectRead(ATimeout);
  }
};
std::function<void()> TBeforeWaitList::GBeforeWait;

TIdSocketList* MakeBeforeWaitList() {
  return new TBeforeWaitList();
}

class SocketHandle : public ::testing::Test {
 protected:
  THandlePtr NewHandle() { return THandlePtr(new TIdSocketHandle()); }
  // A handle connected to the server, through Connect.
  THandlePtr Connected(TLoopbackServer& AServer) {
    // The caller must have scripted the server before this point. Start comes before Connect
    // because it supplies the port to connect to.
    THandlePtr LHandle = NewHandle();
    LHandle->AllocateSocket();
    LHandle->SetPeer("127.0.0.1", AServer.Start());
    LHandle->Connect();
    return LHandle;
  }
  // As a fixture member it exists before a test body runs and outlives the handles, which are
  // locals of that body.
  TStackUser FUser;
};

// No socket exists yet, so every getter has to answer without a descriptor. The socket type stays
// 0 until AllocateSocket gives it one.
TEST_F(SocketHandle, ANewHandleHasDefaults) {
  THandlePtr LHandle = NewHandle();
  EXPECT_EQ(LHandle->GetHandle(), -1);
  EXPECT_FALSE(LHandle->GetHandleAllocated());
  EXPECT_EQ(LHandle->GetSocketType(), 0);
  EXPECT_TRUE(LHandle->GetUseNagle());
  EXPECT_EQ(LHandle->GetReuseSocket(), rsOSDependent);
  EXPECT_EQ(LHandle->GetIPVersion(), Id_IPv4);
  EXPECT_EQ(LHandle->GetClientPortMin(), 0);
  EXPECT_EQ(LHandle->GetClientPortMax(), 0);
  EXPECT_FALSE(LHandle->GetOverlapped());
}

TEST_F(SocketHandle, ConnectSendReceiveAndOrderlyClose) {
  TLoopbackServer LServer;
  // The half-close after "pong" lets the receive loop below reach an end while the client's own
  // side is still open. The final ReceiveToEnd finishes only when the client closes, so the later
  // Wait also proves that CloseSocket ended the connection.
  LServer.Receive(4).Send("pong").ShutdownWrite().ReceiveToEnd();
  THandlePtr LHandle = Connected(LServer);
  EXPECT_EQ(LHandle->GetSocketType(), Id_SOCK_STREAM);
  EXPECT_EQ(LHandle->GetPeerIP(), "127.0.0.1");
  EXPECT_EQ(LHandle->GetPeerPort(), LServer.Port());
  EXPECT_EQ(LHandle->GetIP(), "127.0.0.1") << "the local address is read back";
  EXPECT_NE(LHandle->GetPort(), 0);

  EXPECT_EQ(LHandle->Send(std::string("ping")), 4);
  EXPECT_TRUE(LHandle->Readable(5000));
  std::string LGot;
  TIdBytes LBuffer(16);
  // A stream may deliver the answer in pieces, so the loop runs until Receive returns 0. Only the
  // first LRead bytes are new: if "pong" comes whole, 4 of the 16 bytes are appended and the next
  // call ends the loop.
  for (int LRead; (LRead = LHandle->Receive(LBuffer)) > 0;)
    LGot.append(LBuffer.begin(), LBuffer.begin() + LRead);
  EXPECT_EQ(LGot, "pong");
  LHandle->CloseSocket();
  EXPECT_FALSE(LHandle->GetHandleAllocated());
  EXPECT_EQ(LHandle->GetHandle(), -1);
  EXPECT_EQ(LHandle->GetPeerPort(), LServer.Port()) << "addresses survive the close";
  LHandle->CloseSocket();  // twice is harmless
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(LServer.Received(), "ping");
}

TEST_F(SocketHandle, RefusedConnection) {
  THandlePtr LHandle = NewHandle();
  LHandle->AllocateSocket();
  LHandle->SetPeer("127.0.0.1", TLoopbackServer::UnusedPort());
  try {
    LHandle->Connect();
    ADD_FAILURE() << "connected";
  } catch (const EIdSocketError& E) {
    // 111 is ECONNREFUSED on Linux; the message repeats the number on its first line and explains
    // it on the second.
    EXPECT_EQ(E.GetLastError(), 111);
    EXPECT_EQ(E.Message(), "Socket Error # 111\r\nConnection refused.");
  }
  EXPECT_TRUE(LHandle->GetHandleAllocated()) << "the owner closes the socket";
}

TEST_F(SocketHandle, ReadableWithoutASocketRaisesAtOnce) {
  THandlePtr LHandle = NewHandle();
  // The four values cover both named constants, a pure poll and a limited wait. The 500 ms bound
  // lies below the 1000 ms timeout, so a handle that sat the timeout out before raising would fail
  // too.
  for (int LTimeout : {IdTimeoutDefault, IdTimeoutInfinite, 0, 1000}) {
    auto LStart = std::chrono::steady_clock::now();
    try {
      LHandle->Readable(LTimeout);
      ADD_FAILURE() << "no error for " << LTimeout;
    } catch (const EIdConnClosedGracefully& E) {
      EXPECT_EQ(E.Message(), "Connection Closed Gracefully.");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - LStart, 500ms);
  }
}

TEST_F(SocketHandle, ReadablePollsAndWaits) {
  TLoopbackServer LServer;
  // The server holds the byte back until the signal, which makes the first two answers certain to
  // be false. The 100 ms pause after it gives the third call time to be waiting already when the
  // byte arrives.
  LServer.WaitSignal().Sleep(100).Send("x").ReceiveToEnd();
  THandlePtr LHandle = Connected(LServer);
  EXPECT_FALSE(LHandle->Readable(0));
  EXPECT_FALSE(LHandle->Readable(30));
  LServer.Signal();
  EXPECT_TRUE(LHandle->Readable(IdTimeoutDefault)) << "no limit: waits for the byte";
  // Readable only reports the byte and does not consume it, so a check without any wait still
  // finds it.
  EXPECT_TRUE(LHandle->Select(0));
}

// Counts how often a wait let the GUI run.
class TCountingAntiFreeze : public TIdAntiFreezeBase {
 public:
  void Process() override { ++FProcessed; }
  int FProcessed = 0;
};

TEST_F(SocketHandle, ReadableWaitsInSlicesWhileAnAntiFreezeIsActive) {
  TLoopbackServer LServer;
  LServer.WaitSignal().Send("x").ReceiveToEnd();
  THandlePtr LHandle = Connected(LServer);
  // Nothing connects this object to the handle: its existence is enough to make Readable wait in
  // slices, and the idle timeout sets their length.
  TOwnedPtr<TCountingAntiFreeze> LAntiFreeze(TComponent::Create<TCountingAntiFreeze>());
  LAntiFreeze->SetIdleTimeOut(40);

  auto LStart = std::chrono::steady_clock::now();
  EXPECT_FALSE(LHandle->Readable(200));
  // The bound is 10 ms under the requested 200 to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - LStart, 190ms);
  // 200 ms in 40 ms slices: four full slices and the remaining 40.
  EXPECT_EQ(LAntiFreeze->FProcessed, 5);

  LServer.Signal();
  // Steps count from one, so step 2 is the Send. Sent is not yet arrived, hence the Select that
  // follows; only then is the counter cleared, so both Readable calls find data waiting and have
  // no idle slice to count.
  ASSERT_TRUE(LServer.WaitForStep(2)) << "the byte was sent";
  ASSERT_TRUE(LHandle->Select(5000));
  LAntiFreeze->FProcessed = 0;
  EXPECT_TRUE(LHandle->Readable(IdTimeoutInfinite));
  EXPECT_TRUE(LHandle->Readable(5000));
  EXPECT_EQ(LAntiFreeze->FProcessed, 0) << "only idle waits process (OnlyWhenIdle)";
}

TEST_F(SocketHandle, CloseFromAnotherThreadEndsABlockedReceive) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  THandlePtr LHandle = Connected(LServer);
  TIdSocketHandle* LRaw = LHandle.get();
  // The future is declared after the handle and waits for its thread when destroyed, so the handle
  // outlives the read even if an assertion leaves the test early.
  auto LReader = std::async(std::launch::async, [LRaw] {
    TIdBytes LBuffer(16);
    try {
      // A read ended by the close may return 0 or raise a socket error. Both count as ended, so
      // the error becomes -1 and the test below accepts anything up to 0.
      return LRaw->Receive(LBuffer);
    } catch (const EIdSocketError&) {
      return -1;
    }
  });
  // Besides showing that the read blocks, these 100 ms give the other thread time to get into
  // Receive, so the close meets a call in progress.
  EXPECT_EQ(LReader.wait_for(100ms), std::future_status::timeout) << "the read blocks";
  LHandle->CloseSocket();
  ASSERT_EQ(LReader.wait_for(5s), std::future_status::ready) << "the close must end the read";
  EXPECT_LE(LReader.get(), 0);
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

// A handle whose test can hold the lease that a blocked call holds.
class TLeasingHandle : public TIdSocketHandle {
 public:
  using TIdSocketHandle::TIOLease;
};

TEST_F(SocketHandle, CloseDuringACallKeepsTheDescriptorUntilTheCallEnds) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  std::unique_ptr<TLeasingHandle, TFreeDeleter> LHandle(new TLeasingHandle());
  LHandle->AllocateSocket();
  LHandle->SetPeer("127.0.0.1", LServer.Start());
  LHandle->Connect();
  // Kept separately because GetHandle no longer gives the number after CloseSocket, while the
  // checks below still need it.
  const int LFd = LHandle->GetHandle();
  {
    // As a receive blocked in another thread would: the close shuts the
    // socket down, which wakes that receive, but the number stays ours, so
    // the system cannot hand it to a new socket that the late call would use.
    TLeasingHandle::TIOLease LLease(LHandle.get());
    ASSERT_EQ(LLease.Handle(), LFd);
    LHandle->CloseSocket();
    EXPECT_FALSE(LHandle->GetHandleAllocated());
    ASSERT_NE(fcntl(LFd, F_GETFD), -1) << "closed while a call still held it";
    char LByte;
    // A return of 0 means end of stream. A connection still open with nothing to read would give
    // -1 with EAGAIN, and MSG_DONTWAIT keeps that case from blocking the test.
    EXPECT_EQ(recv(LFd, &LByte, 1, MSG_DONTWAIT), 0) << "not shut down";
    // A call that starts after the close gets no descriptor at all.
    TLeasingHandle::TIOLease LLate(LHandle.get());
    EXPECT_EQ(LLate.Handle(), Id_INVALID_SOCKET);
  }
  // Both leases are gone here: LLate, which held nothing, ended first, then LLease, whose end
  // releases the descriptor. Clearing errno makes sure that EBADF comes from the fcntl below.
  errno = 0;
  EXPECT_EQ(fcntl(LFd, F_GETFD), -1) << "the last lease must close the descriptor";
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

TEST_F(SocketHandle, CloseFromAnotherThreadJustBeforeAWaitEndsIt) {
  // Swapped before the loop creates its handles, so that their waits go through TBeforeWaitList.
  GSocketListClass = &MakeBeforeWaitList;
  // The factory is shared by the whole process. The guard restores it on every way out, so later
  // tests do not get the hooked list.
  TScopeGuard LRestore([] { GSocketListClass = &detail::CreateSocketListUnix; });
  // Without a limit the wait would never end; with one it ends in time, and
  // either way the close is reported as such.
  for (int LTimeout : {IdTimeoutInfinite, 200}) {
    TLoopbackServer LServer;
    LServer.ReceiveToEnd();
    THandlePtr LHandle = Connected(LServer);
    // Set only after the connect, since the first wait uses the hook up. The step runs inside the
    // waiting call itself, which puts the close at the same point each time instead of leaving it
    // to a race between threads.
    TBeforeWaitList::GBeforeWait = [&LHandle] { LHandle->CloseSocket(); };
    std::string LOutcome;
    EXPECT_TRUE(ReturnsWithin(3s,
                              [&] {
                                try {
                                  LOutcome = LHandle->Readable(LTimeout) ? "readable" : "not readable";
                                } catch (const EIdConnClosedGracefully&) {
                                  LOutcome = "closed";
                                }
                              }))
        << "the wait on a closed socket must end, timeout " << LTimeout;
    EXPECT_EQ(LOutcome, "closed") << LTimeout;
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

TEST_F(SocketHandle, ADescriptorBeyondTheSelectSetIsRefusedAndStillClosed) {
  int LSocket = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(LSocket, 0);
  // select works on a set of 1024 descriptors on Linux. F_DUPFD returns the lowest free number
  // from 1500 up, which gives a descriptor beyond that set without opening hundreds of files. The
  // duplicate keeps the socket alive when the first number is closed.
  const int LHigh = fcntl(LSocket, F_DUPFD, 1500);
  close(LSocket);
  ASSERT_GE(LHigh, 1024) << "the descriptor limit is too low for this test";
  THandlePtr LHandle = NewHandle();
  try {
    // The call raises, yet the handle owns the descriptor from here on; the test never closes
    // LHigh itself.
    LHandle->SetHandle(LHigh);
    ADD_FAILURE() << "descriptor " << LHigh << " taken into the read set";
  } catch (const EIdStackSetSizeExceeded& E) {
    EXPECT_EQ(E.Message(), "Set Size Exceeded.");
  }
  EXPECT_TRUE(ReturnsWithin(3s, [&] {
    // Whether the wait answers or raises does not matter here, only that it comes back.
    try {
      LHandle->Readable(IdTimeoutInfinite);
    } catch (const Exception&) {
    }
  })) << "a wait on a socket the set cannot hold must not block for ever";
  LHandle.reset();
  EXPECT_EQ(fcntl(LHigh, F_GETFD), -1) << "the handle closed the descriptor it was given";
}

TEST_F(SocketHandle, AllocateClosesTheOldSocketAndDestructionClosesTheLast) {
  TLoopbackServer LServer;
  // The first connection is accepted without a script step; Accept stands for the second one. That
  // is why AcceptedCount is 2 at the end.
  LServer.ReceiveToEnd().Accept().ReceiveToEnd();
  THandlePtr LHandle = Connected(LServer);
  LHandle->AllocateSocket();
  // Step 1 is the first ReceiveToEnd. Its completion at this point shows that allocating closed
  // the old socket, before the handle connects again or is destroyed.
  EXPECT_TRUE(LServer.WaitForStep(1)) << "the first connection saw its end";
  EXPECT_TRUE(LHandle->GetHandleAllocated());
  // SetPeer is not repeated: the peer address survives the new allocation, so this reaches the
  // same server.
  LHandle->Connect();
  // The handle is destroyed without CloseSocket, so the second ReceiveToEnd can finish only if
  // destruction closes the socket.
  LHandle.reset();
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(LServer.AcceptedCount(), 2);
}

// A peer may accept and reset before the connect's address update has run;
// the connect itself succeeded, so it must not fail with "not connected".
TEST_F(SocketHandle, ConnectSucceedsWhenThePeerResetsAtOnce) {
  int LListener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(LListener, 0);
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t LLen = sizeof LAddr;
  ASSERT_EQ(::bind(LListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr), 0);
  ASSERT_EQ(::listen(LListener, 64), 0);
  // The bind asked for port 0, so the system chose one; this call reads it back into LAddr.
  ASSERT_EQ(::getsockname(LListener, reinterpret_cast<sockaddr*>(&LAddr), &LLen), 0);
  const std::uint16_t LPort = ntohs(LAddr.sin_port);
  // The reset has to fall between the connect and the address update, which a single attempt may
  // miss. Many rounds make it likely that some hit that gap.
  constexpr int KRounds = 300;
  std::thread LResetter([LListener] {
    for (int i = 0; i < KRounds; ++i) {
      pollfd LPoll{LListener, POLLIN, 0};
      // The limit lets the thread end by itself if fewer clients arrive than expected, so the join
      // below cannot wait for ever.
      if (::poll(&LPoll, 1, 5000) <= 0) return;
      int LConn = ::accept(LListener, nullptr, nullptr);
      if (LConn < 0) return;
      // Lingering switched on with a time of 0 makes close send a reset instead of the normal end
      // of a connection.
      linger LLinger{1, 0};
      ::setsockopt(LConn, SOL_SOCKET, SO_LINGER, &LLinger, sizeof LLinger);
      ::close(LConn);
    }
  });
  // Counts errors other than the connection reset. The text is stored while the count is still 0,
  // so the first failure sets it and later ones only add to the count.
  int LFailures = 0;
  std::string LFirstError;
  for (int i = 0; i < KRounds; ++i) {
    THandlePtr LHandle = NewHandle();
    LHandle->AllocateSocket();
    LHandle->SetPeer("127.0.0.1", LPort);
    try {
      LHandle->Connect();
      // The port must be known even if the peer is already gone and the system can no longer name
      // it.
      EXPECT_EQ(LHandle->GetPeerPort(), LPort);
    } catch (const EIdSocketError& E) {
      // A reset that the connect call itself saw is the peer's doing and
      // reported as such; "not connected" would be ours.
      if (E.GetLastError() != Id_WSAECONNRESET && LFailures++ == 0) LFirstError = E.Message();
    }
  }
  // The thread must be finished before its listening descriptor is closed.
  LResetter.join();
  ::close(LListener);
  EXPECT_EQ(LFailures, 0) << LFirstError;
}

TEST_F(SocketHandle, SendToAResetPeerRaises104) {
  TLoopbackServer LServer;
  // The reset waits until the connect, with its address update, is done.
  LServer.WaitSignal().Reset();
  THandlePtr LHandle = Connected(LServer);
  LServer.Signal();
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  // A reset makes a socket readable, so this waits for its arrival without consuming the error
  // that Send is meant to report.
  ASSERT_TRUE(LHandle->Readable(5000)) << "the reset arrives";
  int LError = 0;
  TIdBytes LData(512, 'y');
  // Stops at the first error; the limit of 20 keeps the test finite if none comes.
  for (int i = 0; i < 20 && LError == 0; ++i) {
    try {
      LHandle->Send(LData);
    } catch (const EIdSocketError& E) {
      LError = E.GetLastError();
    }
  }
  EXPECT_EQ(LError, 104);
  try {
    // The first failure used up the pending reset, so Linux answers this send with EPIPE. The
    // handle has to turn that into 104, ECONNRESET, so callers meet one number for a lost
    // connection. The signal SIGPIPE must not get through either, as by default it ends the
    // process.
    LHandle->Send(LData);
    ADD_FAILURE() << "sent on a broken connection";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.GetLastError(), 104) << "a broken pipe reads as a reset";
  }
}

// ---------------------------------------------------------------- binding

TEST_F(SocketHandle, BindTriesTheRangeFromTheTop) {
  const std::uint16_t LBase = FreePortRange();
  ASSERT_NE(LBase, 0) << "no free port range";
  // With a base of 20000 the range is 20000 to 20002: the first handle gets 20002, the second
  // 20001, the plain socket below takes 20000, and the third handle finds nothing left.
  const auto LTop = static_cast<std::uint16_t>(LBase + 2);

  THandlePtr LFirst = NewHandle();
  LFirst->SetIP("127.0.0.1");
  LFirst->SetClientPortMin(LBase);
  LFirst->SetClientPortMax(LTop);
  LFirst->AllocateSocket();
  LFirst->Bind();
  EXPECT_EQ(LFirst->GetPort(), LTop);
  // Binding alone would not be enough. Linux lets two sockets that both have SO_REUSEADDR bind the
  // same port while neither listens, and handles set that option by default, as ReuseSocketPolicy
  // checks.
  LFirst->Listen();  // keeps the port taken

  THandlePtr LSecond = NewHandle();
  LSecond->SetIP("127.0.0.1");
  LSecond->SetClientPortMin(LBase);
  LSecond->SetClientPortMax(LTop);
  LSecond->AllocateSocket();
  LSecond->Bind();
  EXPECT_EQ(LSecond->GetPort(), LTop - 1) << "the taken port is skipped";
  LSecond->Listen();

  // LFirst and LSecond are still alive and listening, so this takes the last free port of the
  // range.
  int LBottom = OccupyPort(LBase);
  ASSERT_GE(LBottom, 0);
  THandlePtr LThird = NewHandle();
  LThird->SetIP("127.0.0.1");
  LThird->SetClientPortMin(LBase);
  LThird->SetClientPortMax(LTop);
  LThird->AllocateSocket();
  try {
    LThird->Bind();
    ADD_FAILURE() << "bound in a full range";
  } catch (const EIdCanNotBindPortInRange& E) {
    EXPECT_EQ(E.Message(),
              "Can not bind in port range (" + std::to_string(LBase) + " - " + std::to_string(LTop) + ")");
  }
  close(LBottom);
}

TEST_F(SocketHandle, BindErrors) {
  THandlePtr LHandle = NewHandle();
  // The order of the limits is checked by Bind, not by the setters. After this call alone the
  // range reads 6000 to 0, a state that setting the limits one by one has to allow.
  LHandle->SetClientPortMin(6000);
  LHandle->SetClientPortMax(5000);
  LHandle->AllocateSocket();
  try {
    LHandle->Bind();
    ADD_FAILURE() << "no error";
  } catch (const EIdInvalidPortRange& E) {
    EXPECT_EQ(E.Message(), "Invalid Port Range (6000 - 5000)");
  }

  TLoopbackServer LServer;
  const std::uint16_t LTaken = LServer.Start();
  THandlePtr LOther = NewHandle();
  LOther->SetIP("127.0.0.1");
  // No client port range is set on this handle, so Bind tries this one port, and the failure is a
  // different exception from that of a full range.
  LOther->SetPort(LTaken);
  LOther->AllocateSocket();
  try {
    LOther->Bind();
    ADD_FAILURE() << "bound to a listening port";
  } catch (const EIdCouldNotBindSocket& E) {
    EXPECT_EQ(E.Message(), "Could not bind socket.");
  }
  // The same handle is tried again after its failed bind. Port 0 rules out a port conflict, which
  // leaves the address text as the only cause of the error.
  LOther->SetIP("not an address");
  LOther->SetPort(0);
  EXPECT_THROW(LOther->Bind(), EIdCouldNotBindSocket);
}

TEST_F(SocketHandle, ReuseSocketPolicy) {
  // With rsOSDependent the option ends up set, as with rsTrue; only rsFalse leaves it off.
  struct {
    TIdReuseSocket FPolicy;
    int FExpected;
  } LCases[] = {{rsOSDependent, 1}, {rsTrue, 1}, {rsFalse, 0}};
  for (const auto& C : LCases) {
    THandlePtr LHandle = NewHandle();
    LHandle->SetReuseSocket(C.FPolicy);
    LHandle->SetIP("127.0.0.1");
    LHandle->AllocateSocket();
    LHandle->Bind();
    int LValue = -1;
    LHandle->GetSockOpt(Id_SOL_SOCKET, Id_SO_REUSEADDR, LValue);
    // Any nonzero value counts as on, so the result is reduced to 1 or 0 before it is compared.
    EXPECT_EQ(LValue != 0 ? 1 : 0, C.FExpected) << C.FPolicy;
  }
}

TEST_F(SocketHandle, ListenAndAccept) {
  THandlePtr LListener = NewHandle();
  LListener->SetIP("127.0.0.1");
  LListener->AllocateSocket();
  // No port was set, so the system picks one and Bind makes it available through GetPort, which
  // the client needs below.
  LListener->Bind();
  LListener->Listen();

  THandlePtr LClient = NewHandle();
  LClient->AllocateSocket();
  LClient->SetPeer("127.0.0.1", LListener->GetPort());
  // The system completes the connection as soon as the listener's queue has room, so Connect
  // returns before Accept is called and one thread is enough.
  LClient->Connect();

  THandlePtr LServerSide = NewHandle();
  // A wrong peer is put in first, so the checks below show that Accept overwrites it with the real
  // one.
  LServerSide->SetPeer("10.0.0.1", 1, Id_IPv4);
  ASSERT_TRUE(LServerSide->Accept(LListener->GetHandle()));
  EXPECT_TRUE(LServerSide->GetHandleAllocated());
  EXPECT_EQ(LServerSide->GetPeerIP(), "127.0.0.1");
  EXPECT_EQ(LServerSide->GetPeerPort(), LClient->GetPort());
  EXPECT_EQ(LServerSide->GetPort(), LListener->GetPort());

  LServerSide->Send(std::string("hi"));
  TIdBytes LBuffer(8);
  EXPECT_EQ(LClient->Receive(LBuffer), 2);

  LListener->CloseSocket();
  THandlePtr LLate = NewHandle();
  // The closed listener's handle is no longer a valid descriptor. Accept answers that with false
  // instead of raising.
  EXPECT_FALSE(LLate->Accept(LListener->GetHandle()));
}

// ---------------------------------------------------------------- options

TEST_F(SocketHandle, UseNagleIsReadFromTheSocket) {
  THandlePtr LHandle = NewHandle();
  // Without a socket the setting is only remembered by the handle, and the allocation that follows
  // discards it.
  LHandle->SetUseNagle(false);
  EXPECT_FALSE(LHandle->GetUseNagle());
  LHandle->AllocateSocket();
  EXPECT_TRUE(LHandle->GetUseNagle()) << "the new socket's own setting replaces it";

  LHandle->SetUseNagle(false);
  int LNoDelay = -1;
  // TCP_NODELAY is the opposite of Nagle: on when Nagle is off, and 0 when it is on.
  LHandle->GetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY, LNoDelay);
  EXPECT_NE(LNoDelay, 0);
  LHandle->SetUseNagle(true);
  LHandle->GetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY, LNoDelay);
  EXPECT_EQ(LNoDelay, 0);

  // A descriptor taken over keeps what its socket says.
  int LRaw = socket(AF_INET, SOCK_STREAM, 0);
  int LOne = 1;
  setsockopt(LRaw, IPPROTO_TCP, TCP_NODELAY, &LOne, sizeof(LOne));
  LHandle->CloseSocket();
  // The handle's last setting was Nagle on, so a false answer can only come from the socket taken
  // over. The handle now owns LRaw, which is why the test does not close it.
  LHandle->SetHandle(LRaw);
  EXPECT_FALSE(LHandle->GetUseNagle());
}

TEST_F(SocketHandle, IPVersionCannotChangeWhileAllocated) {
  THandlePtr LHandle = NewHandle();
  LHandle->SetIPVersion(Id_IPv6);
  LHandle->SetIPVersion(Id_IPv4);
  LHandle->AllocateSocket();
  // Setting the value it already has is allowed; only a real change raises. The address family of
  // a socket is fixed when it is created, so an allocated socket is enough for the error, without
  // any connection.
  EXPECT_NO_THROW(LHandle->SetIPVersion(Id_IPv4));
  try {
    LHandle->SetIPVersion(Id_IPv6);
    ADD_FAILURE() << "changed while allocated";
  } catch (const EIdCannotSetIPVersionWhenConnected& E) {
    EXPECT_EQ(E.Message(), "Cannot change IPVersion when connected");
  }
  EXPECT_EQ(LHandle->GetIPVersion(), Id_IPv4);
}

TEST_F(SocketHandle, ResetAndAssign) {
  THandlePtr LHandle = NewHandle();
  // No socket is involved: the addresses are merely stored, and an IPv4 text together with Id_IPv6
  // is accepted as it is.
  LHandle->SetBinding("127.0.0.1", 4000, Id_IPv6);
  LHandle->SetPeer("10.0.0.9", 80, Id_IPv6);
  THandlePtr LCopy = NewHandle();
  LCopy->Assign(LHandle.get());
  EXPECT_EQ(LCopy->GetIP(), "127.0.0.1");
  EXPECT_EQ(LCopy->GetPort(), 4000);
  EXPECT_EQ(LCopy->GetPeerIP(), "10.0.0.9");
  EXPECT_EQ(LCopy->GetPeerPort(), 80);
  EXPECT_EQ(LCopy->GetIPVersion(), Id_IPv6);

  // With false the peer is cleared and the IP version returns to IPv4, although that version had
  // been set together with the binding that stays. The call without an argument further down
  // clears the binding as well.
  LHandle->Reset(false);
  EXPECT_EQ(LHandle->GetIP(), "127.0.0.1") << "the local binding stays";
  EXPECT_EQ(LHandle->GetPort(), 4000);
  EXPECT_EQ(LHandle->GetPeerIP(), "");
  EXPECT_EQ(LHandle->GetPeerPort(), 0);
  EXPECT_EQ(LHandle->GetIPVersion(), Id_IPv4);
  LHandle->Reset();
  EXPECT_EQ(LHandle->GetIP(), "");
  EXPECT_EQ(LHandle->GetPort(), 0);
}

TEST_F(SocketHandle, DatagramsThroughHandles) {
  THandlePtr LReceiver = NewHandle();
  LReceiver->SetIP("127.0.0.1");
  LReceiver->AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  LReceiver->Bind();
  EXPECT_EQ(LReceiver->GetSocketType(), Id_SOCK_DGRAM);

  THandlePtr LSender = NewHandle();
  LSender->SetIP("127.0.0.1");
  LSender->AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  // Binding the sender gives it a known port, which is compared below with the one the receiver
  // reports.
  LSender->Bind();
  LSender->SendTo("127.0.0.1", LReceiver->GetPort(), TIdBytes{'d', 'g'});

  ASSERT_TRUE(LReceiver->Readable(5000));
  TIdBytes LBuffer(8);
  std::string LFrom;
  TIdPort LFromPort = 0;
  // Starts with the wrong version, so the IPv4 expected below must have been written by RecvFrom.
  TIdIPVersion LVersion = Id_IPv6;
  EXPECT_EQ(LReceiver->RecvFrom(LBuffer, LFrom, LFromPort, LVersion), 2);
  EXPECT_EQ(LFrom, "127.0.0.1");
  EXPECT_EQ(LFromPort, LSender->GetPort());
  EXPECT_EQ(LVersion, Id_IPv4);

  LSender->SetBroadcastEnabled(true);
  int LValue = 0;
  LSender->GetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST, LValue);
  EXPECT_EQ(LValue, 1);
}

TEST_F(SocketHandle, CollectionOfHandles) {
  TIdSocketHandles LHandles;
  // Set before the first Add, because a new item takes its port from this default.
  LHandles.SetDefaultPort(8080);
  TIdSocketHandle* LFirst = LHandles.Add();
  TIdSocketHandle* LSecond = LHandles.Add();
  EXPECT_EQ(LFirst->GetPort(), 8080);
  EXPECT_EQ(LHandles.Count(), 2);
  EXPECT_EQ(LHandles.Items(1), LSecond);
  // Only the second item gets a socket. The first still has -1, which is why a search for -1 finds
  // it.
  LSecond->AllocateSocket();
  EXPECT_EQ(LHandles.BindingByHandle(LSecond->GetHandle()), LSecond);
  EXPECT_EQ(LHandles.BindingByHandle(-1), LFirst) << "the first item without a socket";
  EXPECT_EQ(LHandles.BindingByHandle(99999), nullptr);
}

// ------------------------------------------------- addresses and accepting

// A listening socket on the loopback address of the family, port chosen by
// the system; -1 when the family is not available.
int ListenOnLoopback(TIdIPVersion AVersion, std::uint16_t& VPort) {
  // Large enough for either family. Its port stays 0, which asks the system to choose one.
  sockaddr_storage LAddr{};
  socklen_t LLen;
  if (AVersion == Id_IPv4) {
    auto* L4 = reinterpret_cast<sockaddr_in*>(&LAddr);
    L4->sin_family = AF_INET;
    L4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    LLen = sizeof(sockaddr_in);
  } else {
    auto* L6 = reinterpret_cast<sockaddr_in6*>(&LAddr);
    L6->sin6_family = AF_INET6;
    L6->sin6_addr = in6addr_loopback;
    LLen = sizeof(sockaddr_in6);
  }
  int LFd = socket(LAddr.ss_family, SOCK_STREAM, 0);
  // The checks run in order and stop at the first failure, leaving VPort untouched. The backlog of
  // 4 has a use: the address test opens two connections per case and never accepts them, so the
  // system must complete both by itself.
  if (LFd < 0 || bind(LFd, reinterpret_cast<sockaddr*>(&LAddr), LLen) != 0 || listen(LFd, 4) != 0 ||
      getsockname(LFd, reinterpret_cast<sockaddr*>(&LAddr), &LLen) != 0) {
    if (LFd >= 0) close(LFd);
    return -1;
  }
  VPort = ntohs(AVersion == Id_IPv4 ? reinterpret_cast<sockaddr_in*>(&LAddr)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&LAddr)->sin6_port);
  return LFd;
}

// The handle keeps the peer it connected to and asks for its local address
// only when that is read; both must be exactly what the system reports, also
// after the close, and also for address texts in other forms than the
// system's.
TEST_F(SocketHandle, AddressesAfterAConnectAreThoseTheSystemReports) {
  // An empty BoundIP means no bind before the connect. PeerText is the form the system uses:
  // "0:0:0:0:0:0:0:1" goes in, and "::1" must come out.
  const struct {
    const char* Peer;
    TIdIPVersion Version;
    const char* BoundIP;
    const char* PeerText;
  } LCases[] = {
      {"127.0.0.1", Id_IPv4, "", "127.0.0.1"},          {"127.000.000.001", Id_IPv4, "", "127.0.0.1"},
      {"127.0.0.1", Id_IPv4, "127.0.0.1", "127.0.0.1"}, {"::1", Id_IPv6, "", "::1"},
      {"0:0:0:0:0:0:0:1", Id_IPv6, "", "::1"},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(std::string(LCase.Peer) + " bound to '" + LCase.BoundIP + "'");
    std::uint16_t LPort = 0;
    const int LListener = ListenOnLoopback(LCase.Version, LPort);
    // Only a missing IPv6 loopback skips its case; without IPv4 the assertion below fails the
    // test.
    if (LListener < 0 && LCase.Version == Id_IPv6) continue;  // no IPv6 loopback here
    ASSERT_GE(LListener, 0);
    THandlePtr LHandle = NewHandle();
    // Has to come before AllocateSocket, since the version cannot change once there is a socket.
    LHandle->SetIPVersion(LCase.Version);
    LHandle->AllocateSocket();
    if (*LCase.BoundIP) {
      LHandle->SetIP(LCase.BoundIP);
      LHandle->Bind();
    }
    LHandle->SetPeer(LCase.Peer, LPort, LCase.Version);
    LHandle->Connect();

    std::string LSystemPeer, LSystemLocal;
    TIdPort LSystemPeerPort = 0, LSystemLocalPort = 0;
    TIdIPVersion LVersion = Id_IPv4;
    // GStack asks the system about the descriptor directly, so these values are independent of
    // what the handle has stored.
    GStack->GetPeerName(LHandle->GetHandle(), LSystemPeer, LSystemPeerPort, LVersion);
    GStack->GetSocketName(LHandle->GetHandle(), LSystemLocal, LSystemLocalPort, LVersion);
    EXPECT_EQ(LSystemPeer, LCase.PeerText);
    EXPECT_EQ(LHandle->GetPeerIP(), LSystemPeer);
    EXPECT_EQ(LHandle->GetPeerPort(), LSystemPeerPort);
    EXPECT_EQ(LHandle->GetIPVersion(), LCase.Version);
    EXPECT_EQ(LHandle->GetIP(), LSystemLocal);
    EXPECT_EQ(LHandle->GetPort(), LSystemLocalPort);

    // A second connection whose local address is first read after the close.
    THandlePtr LUnread = NewHandle();
    LUnread->SetIPVersion(LCase.Version);
    LUnread->AllocateSocket();
    LUnread->SetPeer(LCase.Peer, LPort, LCase.Version);
    LUnread->Connect();
    // The expected address is fetched past the handle on purpose: calling GetIP here would make it
    // load the address before the close. The port was chosen by the system for this connection, so
    // a match below shows the address is its own and not a default.
    GStack->GetSocketName(LUnread->GetHandle(), LSystemLocal, LSystemLocalPort, LVersion);
    LUnread->CloseSocket();
    EXPECT_EQ(LUnread->GetIP(), LSystemLocal) << "the local address outlives the close";
    EXPECT_EQ(LUnread->GetPort(), LSystemLocalPort);
    EXPECT_EQ(LUnread->GetPeerIP(), LCase.PeerText);
    close(LListener);
  }
}

// The inode of a socket descriptor identifies the socket even when the
// descriptor number is reused.
ino_t SocketInode(int AFd) {
  // Zero stands for a failed fstat; the caller asserts that it did not get it.
  struct stat LStat {};
  return fstat(AFd, &LStat) == 0 ? LStat.st_ino : 0;
}

// Looks through the names of the process's descriptors rather than at the
// descriptors themselves, which other threads (the scripted peers) are using.
bool SocketStillOpen(ino_t AInode) {
  // Linux shows each open socket as a link with this text, for example "socket:[4711]" for inode
  // 4711.
  const std::string LWanted = "socket:[" + std::to_string(AInode) + "]";
  DIR* LDir = opendir("/proc/self/fd");
  // If the directory cannot be read, the socket counts as open, so the test fails rather than
  // passing without having looked.
  if (!LDir) return true;
  bool LFound = false;
  while (dirent* LEntry = readdir(LDir)) {
    char LTarget[64];
    const std::string LPath = std::string("/proc/self/fd/") + LEntry->d_name;
    // readlink adds no terminating zero, so the string is built from the returned length. The
    // entries "." and ".." are not links and give -1, which the length check skips.
    const ssize_t LLength = readlink(LPath.c_str(), LTarget, sizeof(LTarget) - 1);
    if (LLength > 0 && std::string(LTarget, static_cast<size_t>(LLength)) == LWanted) LFound = true;
  }
  closedir(LDir);
  return LFound;
}

TEST_F(SocketHandle, AcceptClosesTheSocketTheHandleStillHolds) {
  THandlePtr LListener = NewHandle();
  LListener->SetIP("127.0.0.1");
  LListener->AllocateSocket();
  LListener->Bind();
  LListener->Listen();
  THandlePtr LClient = NewHandle();
  LClient->AllocateSocket();
  LClient->SetPeer("127.0.0.1", LListener->GetPort());
  LClient->Connect();

  // A handle that already holds a socket of its own, connected to a peer
  // that waits for its end.
  TLoopbackServer LOldPeer;
  LOldPeer.ReceiveToEnd();
  THandlePtr LServerSide = Connected(LOldPeer);
  // The descriptor number would prove nothing: once the old socket is closed, the system may give
  // the same number to the accepted one.
  const ino_t LOld = SocketInode(LServerSide->GetHandle());
  ASSERT_NE(LOld, 0u);

  ASSERT_TRUE(LServerSide->Accept(LListener->GetHandle()));
  EXPECT_FALSE(SocketStillOpen(LOld)) << "the socket held before the accept leaked";
  // The old peer's script ends only when its connection does, which confirms the close from the
  // other side.
  EXPECT_TRUE(LOldPeer.Wait()) << LOldPeer.Error();
  EXPECT_EQ(LServerSide->GetPeerPort(), LClient->GetPort());
  EXPECT_EQ(LServerSide->GetPort(), LListener->GetPort());
  EXPECT_EQ(LServerSide->GetIP(), "127.0.0.1");
  EXPECT_EQ(LServerSide->Send(std::string("hi")), 2);
  TIdBytes LBuffer(8);
  EXPECT_EQ(LClient->Receive(LBuffer), 2);
}

}  // namespace
