// The one wait on a descriptor, on a socket pair: what it reports, that it
// ends at its limit and not before, and that a real signal during the wait
// changes neither.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "IdGlobal.h"
#include "IdStack.h"
#include "SignalDuringWait.h"
#include "StackUser.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Two connected stream sockets; the test waits on Mine and drives Peer.
struct TSocketPair {
  int Mine = -1;
  int Peer = -1;
  TSocketPair() {
    int LFds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, LFds) == 0) {
      Mine = LFds[0];
      Peer = LFds[1];
    }
  }
  ~TSocketPair() {
    if (Mine >= 0) ::close(Mine);
    if (Peer >= 0) ::close(Peer);
  }
  void ClosePeer() {
    ::close(Peer);
    Peer = -1;
  }
};

TEST(WaitForSocket, ReportsTheEventsAndEndsAtItsLimitDespiteASignal) {
  TStackUser LStack;
  enum TBefore { bNothing, bSend, bClosePeer, bCloseMine };
  const struct {
    const char* Name;
    TBefore Before;
    short Events;
    int MSec;
    // A byte the peer sends this long after the wait began.
    std::optional<std::chrono::milliseconds> SendAfter;
    std::optional<std::chrono::milliseconds> SignalAfter;
    short Expected;  // the events that must be among those reported; 0: none at all
    std::chrono::milliseconds AtLeast;
    std::chrono::milliseconds AtMost;
  } LCases[] = {
      {"data waiting", bSend, POLLIN, 2000, {}, {}, POLLIN, 0ms, 500ms},
      {"room to send", bNothing, POLLOUT, 2000, {}, {}, POLLOUT, 0ms, 500ms},
      {"the peer has closed", bClosePeer, POLLIN, 2000, {}, {}, POLLHUP, 0ms, 500ms},
      {"a descriptor that is not open", bCloseMine, POLLIN, 2000, {}, {}, POLLNVAL, 0ms, 500ms},
      {"no limit, data comes later", bNothing, POLLIN, -1, 300ms, {}, POLLIN, 295ms, 2000ms},
      {"nothing within the limit", bNothing, POLLIN, 300, {}, {}, 0, 298ms, 2000ms},
      {"a limit of 0", bNothing, POLLIN, 0, {}, {}, 0, 0ms, 500ms},
      {"a signal in a limited wait", bNothing, POLLIN, 500, {}, 150ms, 0, 498ms, 2500ms},
      {"a signal in an unlimited wait", bNothing, POLLIN, -1, 500ms, 150ms, POLLIN, 495ms, 2500ms},
      {"a signal, then data within the limit", bNothing, POLLIN, 3000, 500ms, 150ms, POLLIN, 495ms, 2500ms},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TSocketPair LPair;
    ASSERT_GE(LPair.Mine, 0);
    int LWaitOn = LPair.Mine;
    if (LCase.Before == bSend) {
      ASSERT_EQ(::send(LPair.Peer, "x", 1, MSG_NOSIGNAL), 1);
    }
    if (LCase.Before == bClosePeer) LPair.ClosePeer();
    if (LCase.Before == bCloseMine) {
      ::close(LPair.Mine);
      LPair.Mine = -1;
    }
    std::thread LSender;
    if (LCase.SendAfter) {
      LSender = std::thread([&] {
        std::this_thread::sleep_for(*LCase.SendAfter);
        ::send(LPair.Peer, "x", 1, MSG_NOSIGNAL);
      });
    }
    int LEvents = -1;
    TClock::duration LTook{};
    int LDelivered = 0;
    {
      std::optional<TSignalDuringWait> LSignal;
      if (LCase.SignalAfter) LSignal.emplace(*LCase.SignalAfter);
      const TClock::time_point LStart = TClock::now();
      LEvents = WaitForSocket(LWaitOn, LCase.Events, LCase.MSec);
      LTook = TClock::now() - LStart;
      if (LSignal) LDelivered = LSignal->Delivered();
    }
    if (LSender.joinable()) LSender.join();
    if (LCase.Expected == 0) {
      EXPECT_EQ(LEvents, 0);
    } else {
      EXPECT_EQ(LEvents & LCase.Expected, LCase.Expected) << "reported " << LEvents;
    }
    EXPECT_GE(LTook, LCase.AtLeast);
    EXPECT_LE(LTook, LCase.AtMost);
    if (LCase.SignalAfter) {
      EXPECT_GE(LDelivered, 1);
    }
  }
}

TEST(TimeLeft, CountsDownToZeroAndFitsAWait) {
  const std::uint64_t LNow = Ticks64();
  EXPECT_EQ(TimeLeft(0), 0);
  EXPECT_EQ(TimeLeft(LNow - 1), 0);
  EXPECT_EQ(TimeLeft(LNow), 0);
  const int LLeft = TimeLeft(LNow + 5000);
  EXPECT_LE(LLeft, 5000);
  EXPECT_GE(LLeft, 4000);
  // A deadline beyond what an int holds is the longest wait there is.
  EXPECT_EQ(TimeLeft(LNow + 0x100000000ULL), 0x7FFFFFFF);
}

}  // namespace
