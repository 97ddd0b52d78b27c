/*
 * Runs the Unix domain socket handler against a small server that passes each accepted descriptor
 * to a lambda on another thread. The tests follow a connection through its life: talking in lines,
 * a close by either side, failures to connect, a full backlog, signals during a read and
 * destruction while connected. The server reports back through its own record or through atomics,
 * since two threads are involved. Where no signal shows that the other side has acted, a test
 * sleeps briefly or polls with a limit, so the time limits belong to what is checked.
 */
#include "IdIOHandlerUnixSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "IdException.h"
#include "IdExceptionCore.h"
#include "IdStack.h"
#include "UnixSocketServer.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using THandlerPtr = TOwnedPtr<TIdIOHandlerUnixSocket>;

// Only stores the path; it is judged when Open is called, so a bad path can be set here without an
// exception.
THandlerPtr NewHandler(const std::string& APath) {
  THandlerPtr LHandler(TComponent::Create<TIdIOHandlerUnixSocket>());
  LHandler->SetPath(APath);
  return LHandler;
}

long ElapsedMs(TClock::time_point AStart) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count());
}

// The message and error number of the EIdSocketError that ACall raises.
std::pair<std::string, int> SocketErrorOf(const std::function<void()>& ACall) {
  // Handlers are tried in order, so the specific class stands before the general one. The other
  // two results carry texts that match no expected message, so a wrong exception or none shows up
  // in the comparison instead of ending the test.
  try {
    ACall();
  } catch (const EIdSocketError& E) {
    return {E.Message(), E.GetLastError()};
  } catch (const Exception& E) {
    return {"other: " + E.Message(), 0};
  }
  return {"(none)", 0};
}

}  // namespace

TEST(IdIOHandlerUnixSocket, TalksLinesBothWaysThenCloses) {
  // The lambda refers to the server that is being constructed with it. That works because it is
  // captured by reference and used only for a connected client, and the first client comes with
  // Open below.
  TUnixSocketServer LServer([&](int AFd) {
    LServer.ReceiveUntil(AFd, "\r\n");
    TUnixSocketServer::SendAll(AFd, "pong\r\nsecond line\r\n");
    LServer.ReceiveToEnd(AFd);
    return false;
  });
  ASSERT_TRUE(LServer.Listening()) << LServer.Error();
  THandlerPtr LHandler = NewHandler(LServer.Path());
  LHandler->Open();
  EXPECT_TRUE(LHandler->Connected());
  EXPECT_GE(LHandler->GetHandle(), 0);
  LHandler->WriteLn("ping");
  EXPECT_EQ("pong", LHandler->ReadLn());
  // Both replies were sent in one piece, so the first ReadLn must leave the rest for this one.
  EXPECT_EQ("second line", LHandler->ReadLn());
  LHandler->Close();
  // The handle reads -1 when there is no socket; the tests use this to see that nothing was left
  // open.
  EXPECT_EQ(-1, LHandler->GetHandle());
  EXPECT_FALSE(LHandler->Connected());
  // The server saw our line and then our close.
  for (int i = 0; i < 100 && LServer.Accepted() == 1 && LServer.Received() != "ping\r\n"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ("ping\r\n", LServer.Received());
}

TEST(IdIOHandlerUnixSocket, PeerCloseIsNoticedAfterTheLastBytes) {
  TUnixSocketServer LServer([](int AFd) {
    TUnixSocketServer::SendAll(AFd, "last\r\n");
    return false;
  });
  ASSERT_TRUE(LServer.Listening()) << LServer.Error();
  THandlerPtr LHandler = NewHandler(LServer.Path());
  LHandler->Open();
  // The terminator given is a bare LF, yet the line arrives without its CR as well: "last\r\n" is
  // read as "last".
  EXPECT_EQ("last", LHandler->ReadLn("\n", 2000));
  // The buffer is empty and the peer gone, so the read raises the close and does not sit out its
  // 2000 ms.
  EXPECT_THROW(LHandler->ReadLn("\n", 2000), EIdConnClosedGracefully);
  EXPECT_FALSE(LHandler->Connected());
  // A write to a closed peer reports the close, not a broken pipe signal.
  EXPECT_THROW(LHandler->WriteLn("more"), EIdConnClosedGracefully);
}

TEST(IdIOHandlerUnixSocket, WriteAfterThePeerHasGoneRaisesTheClose) {
  // Written on the server's thread and read here, hence atomic.
  std::atomic<bool> LClosed{false};
  TUnixSocketServer LServer([&](int) {
    LClosed = true;
    return false;
  });
  ASSERT_TRUE(LServer.Listening()) << LServer.Error();
  THandlerPtr LHandler = NewHandler(LServer.Path());
  LHandler->Open();
  while (!LClosed) std::this_thread::sleep_for(5ms);
  // The flag is set while the lambda is still running, before the server's side closes. The extra
  // 50 ms let the close happen, so that the write meets a closed peer.
  std::this_thread::sleep_for(50ms);
  // Unix sockets refuse the first send to a closed peer (EPIPE); the
  // process lives on (no SIGPIPE) and the handler is closed.
  EXPECT_THROW(LHandler->Write(TIdBytes(100, 'x')), EIdConnClosedGracefully);
  EXPECT_EQ(-1, LHandler->GetHandle());
}

TEST(IdIOHandlerUnixSocket, ConnectFailuresNameThePathAndTheReason) {
  // This server accepts nobody; it is here for its directory, in which the test places its own
  // files.
  TUnixSocketServer LDirectory(nullptr);
  ASSERT_TRUE(LDirectory.Listening()) << LDirectory.Error();
  // A socket file whose listener is gone, and a file that is no socket.
  const std::string LStale = LDirectory.Directory() + "/stale";
  {
    // Bound but not listening, then closed. The socket file remains on disk, and connecting to it
    // gives ECONNREFUSED.
    const int LFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un LAddress{};
    LAddress.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The structure starts zeroed, so the path
    // stays terminated.
    std::strncpy(LAddress.sun_path, LStale.c_str(), sizeof(LAddress.sun_path) - 1);
    ASSERT_EQ(0, ::bind(LFd, reinterpret_cast<sockaddr*>(&LAddress), sizeof(LAddress)));
    ::close(LFd);
  }
  const std::string LPlain = LDirectory.Directory() + "/plain";
  ::close(::open(LPlain.c_str(), O_CREAT | O_WRONLY, 0600));
  // The space and the non-ASCII letter check that the path reaches the message unchanged.
  const std::string LMissing = LDirectory.Directory() + "/missing dir ü/socket";
  struct TCase {
    std::string Path;
    int Error;
    std::string Reason;
  };
  // A missing path gives ENOENT. On Linux a plain file is refused just like a socket file without
  // a listener, so those two rows differ only in their path.
  const TCase LCases[] = {
      {LMissing, ENOENT, "No such file or directory"},
      {LStale, ECONNREFUSED, "Connection refused"},
      {LPlain, ECONNREFUSED, "Connection refused"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Path);
    THandlerPtr LHandler = NewHandler(LCase.Path);
    const auto [LMessage, LError] = SocketErrorOf([&] { LHandler->Open(); });
    EXPECT_EQ("Cannot connect to the socket " + LCase.Path + ": " + LCase.Reason + ".", LMessage);
    EXPECT_EQ(LCase.Error, LError);
    // Nothing stays open after a failed connect.
    EXPECT_EQ(-1, LHandler->GetHandle());
    EXPECT_FALSE(LHandler->GetOpened());
  }
  ::unlink(LStale.c_str());
  ::unlink(LPlain.c_str());

  // Paths the system cannot take are refused before any socket is made.
  const std::string LLong = "/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  const std::pair<std::string, std::string> LRefused[] = {
      {"", "A socket path is required."},
      {LLong, "The socket path " + LLong + " is longer than the 107 bytes a socket path may have."},
  };
  for (const auto& [LPath, LMessage] : LRefused) {
    THandlerPtr LHandler = NewHandler(LPath);
    try {
      LHandler->Open();
      ADD_FAILURE() << "no exception for " << LPath;
    } catch (const EIdException& E) {
      EXPECT_EQ(LMessage, E.Message());
    }
  }
}

// A listener that never accepts and whose backlog is full keeps a connect
// waiting; the wait ends at ConnectTimeout.
TEST(IdIOHandlerUnixSocket, FullBacklogWaitsNoLongerThanTheConnectTimeout) {
  // The smallest backlog, so that few connections are needed to fill it.
  TUnixSocketServer LServer(nullptr, 0);
  ASSERT_TRUE(LServer.Listening()) << LServer.Error();
  std::vector<int> LFillers;
  bool LFull = false;
  for (int i = 0; i < 64 && !LFull; ++i) {
    // Non-blocking, because a blocking connect to a full Unix backlog waits for room. In this mode
    // it fails at once with EAGAIN, which the loop takes as its sign to stop.
    const int LFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    LFillers.push_back(LFd);
    sockaddr_un LAddress{};
    LAddress.sun_family = AF_UNIX;
    std::strncpy(LAddress.sun_path, LServer.Path().c_str(), sizeof(LAddress.sun_path) - 1);
    if (::connect(LFd, reinterpret_cast<sockaddr*>(&LAddress), sizeof(LAddress)) != 0 && errno == EAGAIN)
      LFull = true;
  }
  ASSERT_TRUE(LFull);
  THandlerPtr LHandler = NewHandler(LServer.Path());
  LHandler->SetConnectTimeout(300);
  const auto LStart = TClock::now();
  try {
    LHandler->Open();
    ADD_FAILURE() << "connected to a full backlog";
  } catch (const EIdConnectTimeout& E) {
    EXPECT_EQ("Connect timed out.", E.Message());
  }
  // The 10 ms below the limit allow for rounding; the upper bound shows that the connect did not
  // go on waiting.
  EXPECT_GE(ElapsedMs(LStart), 290);
  EXPECT_LT(ElapsedMs(LStart), 2000);
  EXPECT_EQ(-1, LHandler->GetHandle());

  // Room in the backlog lets the next connect through.
  const int LTaken = ::accept4(LServer.ListenerFd(), nullptr, nullptr, SOCK_NONBLOCK);
  ASSERT_GE(LTaken, 0);
  // The same handler is used again, which shows that a timeout leaves it ready for another Open.
  LHandler->Open();
  ::close(LTaken);
  for (int LFd : LFillers) ::close(LFd);
  EXPECT_GE(LHandler->GetHandle(), 0);
}

// Signals arriving while the handler waits for data neither end the wait
// early nor change what is read.
TEST(IdIOHandlerUnixSocket, SignalsDuringAWaitChangeNothing) {
  // The server waits long enough for many signals, one about every 5 ms, to hit the reader before
  // the line is sent.
  TUnixSocketServer LServer([&](int AFd) {
    std::this_thread::sleep_for(400ms);
    TUnixSocketServer::SendAll(AFd, "late\r\n");
    LServer.ReceiveToEnd(AFd);
    return false;
  });
  ASSERT_TRUE(LServer.Listening()) << LServer.Error();
  struct sigaction LAction {};
  // An empty function is enough, but one is needed: the default action of SIGUSR2 would end the
  // process.
  LAction.sa_handler = [](int) {};
  // Without SA_RESTART, so that poll() and recv() do see EINTR.
  sigaction(SIGUSR2, &LAction, nullptr);

  THandlerPtr LHandler = NewHandler(LServer.Path());
  LHandler->Open();
  std::atomic<bool> LDone{false};
  // Taken on the reading thread before the other one starts, so that the signals go to the thread
  // that waits in ReadLn.
  const pthread_t LReader = pthread_self();
  std::thread LSignaller([&] {
    while (!LDone) {
      pthread_kill(LReader, SIGUSR2);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::string LLine;
  const auto LStart = TClock::now();
  // An exception must not leave the test here: destroying a thread that was not joined ends the
  // program. It is turned into text instead and fails the comparison below.
  try {
    LLine = LHandler->ReadLn("\n", 3000);
  } catch (const Exception& E) {
    LLine = "raised: " + E.Message();
  }
  LDone = true;
  LSignaller.join();
  EXPECT_EQ("late", LLine);
  EXPECT_FALSE(LHandler->GetReadLnTimedOut());
  // The clock starts a little after the server's 400 ms do, hence the lower figure. A wait cut
  // short by a signal would fall below it.
  EXPECT_GE(ElapsedMs(LStart), 350);
}

// A handler freed while connected closes its socket: the peer sees the end.
TEST(IdIOHandlerUnixSocket, FreedWhileConnectedClosesItsSocket) {
  // Negative means the server has not seen the end yet; the server's thread stores the elapsed
  // time once its read returns.
  std::atomic<long> LEndAfter{-1};
  TUnixSocketServer LServer([&](int AFd) {
    const auto LStart = TClock::now();
    LServer.ReceiveToEnd(AFd, 5000);
    LEndAfter = ElapsedMs(LStart);
    return false;
  });
  ASSERT_TRUE(LServer.Listening()) << LServer.Error();
  THandlerPtr LHandler = NewHandler(LServer.Path());
  LHandler->Open();
  std::this_thread::sleep_for(50ms);
  LHandler.reset();
  for (int i = 0; i < 300 && LEndAfter < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(LEndAfter, 0);
  // The server's read would give up by itself after 5000 ms. Staying well below that proves it was
  // ended by the close.
  EXPECT_LT(LEndAfter, 2000);
}
