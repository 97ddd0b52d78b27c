// The socket handler's receive path on real loopback connections: receives
// straight into the input buffer, waits that are the receive itself, waits
// that signals interrupt, and bulk reads in large blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "IdExceptionCore.h"
#include "IdIOHandlerStack.h"
#include "LoopbackServer.h"
#include "ReturnsWithin.h"
#include "Streams.h"

namespace {

using TClock = std::chrono::steady_clock;
using THandlerPtr = TOwnedPtr<TIdIOHandlerStack>;
using namespace std::chrono_literals;

THandlerPtr Connect(const TLoopbackServer& AServer) {
  THandlerPtr LHandler(TComponent::Create<TIdIOHandlerStack>());
  LHandler->SetHost("127.0.0.1");
  LHandler->SetPort(AServer.Port());
  LHandler->Open();
  return LHandler;
}

long long MsSince(TClock::time_point AStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count();
}

// Waits (bounded) until the handler's socket has bytes to read, without
// reading them.
bool SocketReadable(TIdIOHandlerStack* AHandler, int AMSec = 2000) {
  pollfd LPoll{AHandler->GetBinding()->GetHandle(), POLLIN, 0};
  return ::poll(&LPoll, 1, AMSec) == 1;
}

// Sends SIGUSR1 to one thread every few milliseconds while it lives, with a
// handler installed without SA_RESTART, so that each blocking call it makes
// meanwhile is interrupted with EINTR.
class TSignalRain {
 public:
  explicit TSignalRain(pthread_t ATarget) : FTarget(ATarget) {
    struct sigaction LAction {};
    LAction.sa_handler = [](int) {};
    sigaction(SIGUSR1, &LAction, &FOld);
    FThread = std::thread([this] {
      while (!FStop) {
        std::this_thread::sleep_for(20ms);
        pthread_kill(FTarget, SIGUSR1);
        ++FSent;
      }
    });
  }
  ~TSignalRain() {
    FStop = true;
    FThread.join();
    sigaction(SIGUSR1, &FOld, nullptr);
  }
  int Sent() const { return FSent; }

 private:
  pthread_t FTarget;
  struct sigaction FOld {};
  std::atomic<bool> FStop{false};
  std::atomic<int> FSent{0};
  std::thread FThread;
};

// ---------------------------------------------------------------- lines

struct TTerminatorCase {
  const char* Name;
  std::string Terminator;
  std::string Wire;
  std::string Expected;
};

const TTerminatorCase GTerminators[] = {
    {"Lf", "\n", "line\n", "line"},
    {"CrLfUnderLf", "\n", "li\rne\r\n", "li\rne"},
    {"CrLf", "\r\n", "li\nne\r\n", "li\nne"},
    {"CustomByte", ";", "li\nne;", "li\nne"},
    {"MultiByte", "<>", "l<i>ne<<>", "l<i>ne<"},
};

class StackLineCuts : public ::testing::TestWithParam<TTerminatorCase> {};

// The line sent in two pieces with a pause between, cut after every byte:
// each ReadLn waits in a receive of its own, into the buffer's tail.
TEST_P(StackLineCuts, EveryCutReadsTheSame) {
  const TTerminatorCase& C = GetParam();
  TLoopbackServer LServer;
  for (size_t k = 1; k < C.Wire.size(); ++k)
    LServer.Send(C.Wire.substr(0, k)).Sleep(5).Send(C.Wire.substr(k));
  LServer.Send(C.Wire).Close();
  LServer.Start();
  THandlerPtr LHandler = Connect(LServer);
  for (size_t k = 1; k < C.Wire.size(); ++k) {
    EXPECT_EQ(LHandler->ReadLn(C.Terminator), C.Expected) << "cut after byte " << k;
    EXPECT_FALSE(LHandler->GetReadLnTimedOut());
  }
  EXPECT_EQ(LHandler->ReadLn(C.Terminator), C.Expected);
  EXPECT_THROW(LHandler->ReadLn(C.Terminator), EIdConnClosedGracefully);
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

INSTANTIATE_TEST_SUITE_P(AllTerminators, StackLineCuts, ::testing::ValuesIn(GTerminators),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// A time-out of 0 does not wait, but takes what the socket already holds:
// a whole line there is returned.
TEST(StackReceive, ZeroTimeoutTakesWhatTheSocketHolds) {
  TLoopbackServer LServer;
  LServer.Send("ready\r\nhal").WaitSignal().Send("f\n").ReceiveToEnd();
  LServer.Start();
  THandlerPtr LHandler = Connect(LServer);
  ASSERT_TRUE(SocketReadable(LHandler.get()));
  const TClock::time_point LStart = TClock::now();
  EXPECT_EQ(LHandler->ReadLn("\n", 0), "ready");
  EXPECT_FALSE(LHandler->GetReadLnTimedOut());
  EXPECT_EQ(LHandler->ReadLn("\n", 0), "");
  EXPECT_TRUE(LHandler->GetReadLnTimedOut());
  EXPECT_LT(MsSince(LStart), 100);
  EXPECT_EQ(LHandler->GetInputBuffer()->GetSize(), 3);
  LServer.Signal();
  EXPECT_EQ(LHandler->ReadLn(), "half");
  LHandler->Close();
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

// ---------------------------------------------------------------- signals

// A wait without limit is the blocking receive itself: signals that
// interrupt it change nothing, the line that comes later is read.
TEST(StackReceive, SignalsDuringAnUnlimitedWaitChangeNothing) {
  TLoopbackServer LServer;
  LServer.Sleep(300).Send("late line\r\n").ReceiveToEnd();
  LServer.Start();
  THandlerPtr LHandler = Connect(LServer);
  std::string LLine;
  bool LTimedOut = true;
  int LSignals = 0;
  EXPECT_TRUE(ReturnsWithin(5s, [&] {
    TSignalRain LRain(pthread_self());
    LLine = LHandler->ReadLn();
    LTimedOut = LHandler->GetReadLnTimedOut();
    LSignals = LRain.Sent();
  }));
  EXPECT_EQ(LLine, "late line");
  EXPECT_FALSE(LTimedOut);
  EXPECT_GE(LSignals, 3) << "the read was interrupted several times";
  LHandler->Close();
}

// A limited wait interrupted by signals still lasts its whole time.
TEST(StackReceive, SignalsDoNotShortenALimitedWait) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  LServer.Start();
  THandlerPtr LHandler = Connect(LServer);
  LHandler->SetReadTimeout(300);
  long long LMs = 0;
  bool LTimedOut = false;
  bool LReadable = true;
  long long LReadableMs = 0;
  EXPECT_TRUE(ReturnsWithin(5s, [&] {
    TSignalRain LRain(pthread_self());
    TClock::time_point LStart = TClock::now();
    EXPECT_EQ(LHandler->ReadLn(), "");
    LTimedOut = LHandler->GetReadLnTimedOut();
    LMs = MsSince(LStart);
    LStart = TClock::now();
    LReadable = LHandler->Readable(200);
    LReadableMs = MsSince(LStart);
  }));
  EXPECT_TRUE(LTimedOut);
  EXPECT_GE(LMs, 290);
  EXPECT_FALSE(LReadable);
  EXPECT_GE(LReadableMs, 190);
  LHandler->Close();
}

// --------------------------------------------------------------- sockets

// A socket switched to non-blocking mode by someone else still gives
// blocking reads: the receive waits for the data instead of failing.
TEST(StackReceive, ANonBlockingSocketStillWaitsForItsData) {
  TLoopbackServer LServer;
  LServer.Sleep(100).Send("after a while\n").ReceiveToEnd();
  LServer.Start();
  THandlerPtr LHandler = Connect(LServer);
  int LOn = 1;
  ASSERT_EQ(::ioctl(LHandler->GetBinding()->GetHandle(), FIONBIO, &LOn), 0);
  EXPECT_EQ(LHandler->ReadLn(), "after a while");
  LHandler->Close();
}

// Closing the handler from another thread ends a read blocked in its
// receive.
TEST(StackReceive, ACloseFromAnotherThreadEndsABlockedRead) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  LServer.Start();
  THandlerPtr LHandler = Connect(LServer);
  std::thread LCloser([&] {
    std::this_thread::sleep_for(100ms);
    LHandler->GetBinding()->CloseSocket();
  });
  bool LRaised = false;
  EXPECT_TRUE(ReturnsWithin(3s, [&] {
    try {
      LHandler->ReadLn();
    } catch (const EIdException&) {
      LRaised = true;
    }
  }));
  LCloser.join();
  EXPECT_TRUE(LRaised);
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

// ------------------------------------------------------------ bulk reads

std::string Pattern(size_t ASize) {
  std::string L(ASize, '\0');
  for (size_t i = 0; i < ASize; ++i) L[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return L;
}

// Megabytes pass in whole blocks: every byte arrives in order, what follows
// the count stays for the next read, progress adds up, and the buffer stays
// the size of a block rather than of the body.
TEST(StackBulkRead, ReadStreamTakesExactlyTheCountInBlocks) {
  const std::string LBody = Pattern(3 * 1024 * 1024 + 17);
  TLoopbackServer LServer;
  LServer.Send("head\r\n").Send(LBody.substr(0, 1000)).Sleep(20).Send(LBody.substr(1000) + "tail\n");
  LServer.ReceiveToEnd();
  LServer.Start();
  THandlerPtr LHandler = Connect(LServer);
  EXPECT_EQ(LHandler->ReadLn(), "head");
  std::int64_t LLast = 0;
  int LEvents = 0;
  LHandler->OnWork = [&](auto*, TWorkMode, std::int64_t ACount) {
    EXPECT_GT(ACount, LLast);
    LLast = ACount;
    ++LEvents;
  };
  TMemoryStream LStream;
  LHandler->ReadStream(&LStream, static_cast<std::int64_t>(LBody.size()), false);
  EXPECT_EQ(LStream.GetSize(), static_cast<std::int64_t>(LBody.size()));
  EXPECT_TRUE(LStream.DataString() == LBody) << "the body arrived changed";
  EXPECT_EQ(LLast, static_cast<std::int64_t>(LBody.size()));
  EXPECT_GE(LEvents, 2);
  EXPECT_LE(LHandler->GetInputBuffer()->GetCapacity(), 1024 * 1024);
  LHandler->OnWork = nullptr;
  EXPECT_EQ(LHandler->ReadLn(), "tail");
  LHandler->Close();
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

TEST(StackBulkRead, UntilTheCloseAndDiscards) {
  const std::string LBody = Pattern(2 * 1024 * 1024 + 5);
  TLoopbackServer LServer;
  LServer.Send(LBody).Close();
  LServer.Accept().Send(LBody).Close();
  LServer.Start();
  THandlerPtr LHandler = Connect(LServer);
  TMemoryStream LStream;
  LHandler->ReadStream(&LStream, -1, true);
  EXPECT_TRUE(LStream.DataString() == LBody);
  // Open makes the next connection; a discard of all but the last byte.
  LHandler->Open();
  LHandler->Discard(static_cast<std::int64_t>(LBody.size()) - 1);
  EXPECT_EQ(LHandler->ReadString(1), LBody.substr(LBody.size() - 1));
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

// Counted reads between lines, as a chunked body makes them: a bulk
// receive takes in what follows the count (the next size lines and
// pieces), and every later read must find those bytes in place and in
// order. Under a read time-out too, where receives after a full block are
// made without the wait first.
TEST(StackBulkRead, CountedReadsBetweenLinesFindTheBytesReadAhead) {
  const int LSizes[] = {1, 7, 4000, 4095, 4097, 32768, 32777, 100000, 262144, 300000, 5, 262139, 3};
  std::string LWire;
  std::vector<std::string> LPieces;
  for (int LSize : LSizes) {
    LPieces.push_back(Pattern(static_cast<size_t>(LSize) + LPieces.size()).substr(LPieces.size()));
    LWire += std::to_string(LSize) + "\r\n" + LPieces.back() + "\r\n";
  }
  LWire += "end\r\n";
  for (int LTimeout : {0, 5000}) {
    SCOPED_TRACE("read time-out " + std::to_string(LTimeout));
    TLoopbackServer LServer;
    // One piece late, so that a receive also ends in the middle of a piece.
    const size_t LCut = LWire.size() / 3;
    LServer.Send(LWire.substr(0, LCut)).Sleep(30).Send(LWire.substr(LCut)).ReceiveToEnd();
    LServer.Start();
    THandlerPtr LHandler = Connect(LServer);
    LHandler->SetReadTimeout(LTimeout);
    for (size_t I = 0; I < LPieces.size(); ++I) {
      ASSERT_EQ(LHandler->ReadLn(), std::to_string(LSizes[I])) << "piece " << I;
      TMemoryStream LStream;
      LHandler->ReadStream(&LStream, LSizes[I], false);
      ASSERT_TRUE(LStream.DataString() == LPieces[I]) << "piece " << I << " arrived changed";
      ASSERT_EQ(LHandler->ReadLn(), "") << "piece " << I;
    }
    EXPECT_EQ(LHandler->ReadLn(), "end");
    EXPECT_FALSE(LHandler->GetReadLnTimedOut());
    LHandler->Close();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

// Waits (bounded) until ACount bytes are queued on the handler's socket.
bool SocketHolds(TIdIOHandlerStack* AHandler, int ACount) {
  const TClock::time_point LStart = TClock::now();
  int LQueued = 0;
  while (::ioctl(AHandler->GetBinding()->GetHandle(), FIONREAD, &LQueued) == 0 && LQueued < ACount) {
    if (MsSince(LStart) > 2000) return false;
    std::this_thread::sleep_for(1ms);
  }
  return LQueued >= ACount;
}

// A bulk read under a read time-out whose sender stops right after whole
// blocks (all queued before the read, so every receive fills its block):
// the receive that then finds nothing waits the time-out, no longer and not
// without limit, and what came before is in the stream. The rest, sent
// later, is read on the same connection.
TEST(StackBulkRead, ASenderThatStopsAfterFullBlocksTimesOut) {
  constexpr int LBlock = 4096;
  constexpr int LFirst = 16 * LBlock;
  const std::string LBody = Pattern(LFirst + 1000);
  TLoopbackServer LServer;
  LServer.Send(LBody.substr(0, LFirst)).WaitSignal().Send(LBody.substr(LFirst)).ReceiveToEnd();
  LServer.Start();
  THandlerPtr LHandler = Connect(LServer);
  LHandler->SetRecvBufferSize(LBlock);
  LHandler->SetReadTimeout(300);
  ASSERT_TRUE(SocketHolds(LHandler.get(), LFirst));
  TMemoryStream LStream;
  const TClock::time_point LStart = TClock::now();
  bool LTimedOut = false;
  EXPECT_TRUE(ReturnsWithin(5s, [&] {
    try {
      LHandler->ReadStream(&LStream, static_cast<std::int64_t>(LBody.size()), false);
    } catch (const EIdReadTimeout&) {
      LTimedOut = true;
    }
  }));
  const long long LMs = MsSince(LStart);
  EXPECT_TRUE(LTimedOut);
  EXPECT_GE(LMs, 290);
  EXPECT_LT(LMs, 3000);
  EXPECT_TRUE(LStream.DataString() == LBody.substr(0, LFirst));
  LServer.Signal();
  TMemoryStream LRest;
  LHandler->ReadStream(&LRest, static_cast<std::int64_t>(LBody.size() - LFirst), false);
  EXPECT_TRUE(LRest.DataString() == LBody.substr(LFirst));
  LHandler->Close();
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

}  // namespace
