/*
 * Exercises the socket stack from its creation by the first user to checksums, using Google Test
 * and, for traffic, sockets on the loopback address. GStack, GBSDStack, GInstanceCount, the stack
 * class and the host lookup are shared by the whole process, so the tests that replace one of them
 * put it back. The life cycle tests count users by hand and need a start with none, while the
 * tests that call GStack elsewhere hold a TStackUser for as long as they run. Tests against a peer
 * script a TLoopbackServer first, connect to the port that Start returns, and check the peer's
 * outcome through Wait. The literal error numbers and the texts expected with them are those of
 * Linux.
 */
#include "IdStack.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "IdResourceStrings.h"
#include "IdStackUnix.h"
#include "LoopbackServer.h"
#include "ReturnsWithin.h"
#include "StackUser.h"

namespace {

using namespace std::chrono_literals;

// A stack class that counts how many instances were made and are alive, so
// that tests see when GStack is really created and destroyed.
std::atomic<int> GMade{0};
std::atomic<int> GAlive{0};
// Highest value GAlive has reached since SetUp. GAlive alone could not show, after the threads
// have finished, that two stacks had overlapped for a moment.
std::atomic<int> GMaxAlive{0};

class TCountingStack : public TIdStackUnix {
 public:
  TCountingStack() {
    ++GMade;
    int LAlive = ++GAlive;
    int LMax = GMaxAlive.load();
    // Raises the maximum without a lock. A failed exchange reloads LMax with the current value, so
    // the loop either tries again or stops because another thread has already stored a number at
    // least as high.
    while (LAlive > LMax && !GMaxAlive.compare_exchange_weak(LMax, LAlive)) {
    }
  }
  ~TCountingStack() override { --GAlive; }
};

// Has the signature SetStackClass expects. The caller owns the new object: the tests see GAlive
// return to 0 once the last user is gone.
TIdStack* MakeCountingStack() {
  return new TCountingStack();
}

// Fixture for tests that drive IncUsage and DecUsage themselves. It must not hold a TStackUser,
// because SetUp demands a count of zero and no stack.
class StackLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, so a user left over from an earlier test is
    // reported as such instead of upsetting the counts below.
    ASSERT_EQ(GInstanceCount, 0u) << "a test left a stack user behind";
    ASSERT_EQ(GStack, nullptr);
    GMade = 0;
    GAlive = 0;
    GMaxAlive = 0;
    TIdStack::SetStackClass(&MakeCountingStack);
  }
  // The stack class outlives the test, so the normal factory goes back in. Otherwise later tests
  // in this process would go on creating counting stacks, or fail where the class was left null.
  void TearDown() override { TIdStack::SetStackClass(&detail::CreateStackUnix); }
};

// The user count runs 1, 2, 1, 0, 1, 0. A stack is made only on the steps from 0 to 1 and
// destroyed on the steps from 1 to 0, which gives two constructions in all.
TEST_F(StackLifetime, FirstUserCreatesLastUserDestroysNextUserCreatesAgain) {
  TIdStack::IncUsage();
  TIdStack* LFirst = GStack;
  ASSERT_NE(LFirst, nullptr);
  EXPECT_NE(dynamic_cast<TIdStackUnix*>(GStack), nullptr);
  // Both globals point to the same object, and both must be cleared together when the last user
  // leaves.
  EXPECT_EQ(GBSDStack, GStack);
  TIdStack::IncUsage();
  EXPECT_EQ(GStack, LFirst);
  EXPECT_EQ(GInstanceCount, 2u);
  EXPECT_EQ(GMade, 1);

  TIdStack::DecUsage();
  EXPECT_EQ(GStack, LFirst) << "one user is left";
  TIdStack::DecUsage();
  EXPECT_EQ(GStack, nullptr);
  EXPECT_EQ(GBSDStack, nullptr);
  EXPECT_EQ(GAlive, 0);

  TIdStack::IncUsage();
  EXPECT_NE(GStack, nullptr);
  EXPECT_EQ(GMade, 2) << "a new stack after the old one was destroyed";
  TIdStack::DecUsage();
  EXPECT_EQ(GAlive, 0);
}

// A surplus DecUsage must leave no trace. If it moved the count below zero, the next IncUsage
// would not arrive at 1 and the stack would not be created for that user.
TEST_F(StackLifetime, DecUsageWithoutUsersStaysAtZero) {
  TIdStack::DecUsage();
  EXPECT_EQ(GInstanceCount, 0u);
  TIdStack::IncUsage();
  EXPECT_EQ(GInstanceCount, 1u);
  EXPECT_NE(GStack, nullptr);
  TIdStack::DecUsage();
  EXPECT_EQ(GStack, nullptr);
}

TEST_F(StackLifetime, ErrorsOfTheLifeCycle) {
  // A stack that exists while no user is counted.
  TIdStackUnix LStray;
  // Plants a stack behind the counter's back. LStray is a local object, so GStack has to be
  // cleared again before the function returns or it would point to a dead object.
  GStack = &LStray;
  try {
    TIdStack::IncUsage();
    ADD_FAILURE() << "no error";
  } catch (const EIdStackError& E) {
    EXPECT_EQ(E.Message(), "Stack already created.");
  }
  GStack = nullptr;
  // A failed IncUsage must not count its caller, since that caller has no stack to give back with
  // DecUsage.
  EXPECT_EQ(GInstanceCount, 0u);

  // Left null for the rest of the test; TearDown installs the normal factory again.
  TIdStack::SetStackClass(nullptr);
  try {
    TIdStack::IncUsage();
    ADD_FAILURE() << "no error";
  } catch (const EIdStackError& E) {
    EXPECT_EQ(E.Message(), "Stack Class is undefined.");
  }
  EXPECT_EQ(GInstanceCount, 0u);

  // The pointer is saved because the mutex is needed by every later user. Both calls must notice
  // the null pointer and raise before they try to lock it.
  std::mutex* LLock = GStackCriticalSection;
  GStackCriticalSection = nullptr;
  try {
    TIdStack::IncUsage();
    ADD_FAILURE() << "no error";
  } catch (const EIdStackError& E) {
    EXPECT_EQ(E.Message(), "GStackCriticalSection is nil in TIdStack.IncUsage");
  }
  try {
    TIdStack::DecUsage();
    ADD_FAILURE() << "no error";
  } catch (const EIdStackError& E) {
    EXPECT_EQ(E.Message(), "GStackCriticalSection is nil in TIdStack.DecUsage");
  }
  GStackCriticalSection = LLock;
}

// Eight threads make 300 rounds each, 2400 pairs in all. Depending on timing the stack may be made
// once or many times, so the test does not check GMade, only that no two stacks overlap and that
// nobody between IncUsage and DecUsage finds GStack null.
TEST_F(StackLifetime, ManyThreadsMakeExactlyOneStackAtATime) {
  std::atomic<bool> LGo{false};
  std::atomic<int> LMissing{0};
  std::vector<std::thread> LThreads;
  for (int t = 0; t < 8; ++t) {
    LThreads.emplace_back([&] {
      while (!LGo.load()) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) {
        TIdStack::IncUsage();
        if (!GStack) ++LMissing;
        TIdStack::DecUsage();
      }
    });
  }
  // Releases all threads together. Without the flag the first threads could finish their rounds
  // before the last ones are even started, and there would be little contention.
  LGo = true;
  for (auto& LThread : LThreads) LThread.join();
  EXPECT_EQ(LMissing, 0) << "a user saw no stack";
  EXPECT_EQ(GMaxAlive, 1) << "two stacks existed at once";
  EXPECT_EQ(GAlive, 0);
  EXPECT_EQ(GStack, nullptr);
  EXPECT_EQ(GInstanceCount, 0u);
}

// ------------------------------------------------------------- address forms

struct TIsIPCase {
  const char* FText;
  bool FExpected;
};

// The accepted forms are wider than plain dotted decimal: blanks and tabs around a number are
// allowed, and a number may be hexadecimal with $ or 0x, so "$7F.0.0.0x1" passes. There must be
// exactly four numbers from 0 to 255 and no text after them.
TEST(StackAddressForms, IsIP) {
  const TIsIPCase LCases[] = {
      {"1.2.3.4", true},    {" 1 . 2 .\t3 . 4 ", true}, {"255.255.255.255", true},
      {"0.0.0.0", true},    {"$7F.0.0.0x1", true},      {"1.2.3", false},
      {"1.2.3.4.5", false}, {"256.1.1.1", false},       {"1..2.3", false},
      {"", false},          {"a.b.c.d", false},         {"-1.2.3.4", false},
      {"1.2.3.4 x", false}, {"localhost", false},
  };
  for (const auto& C : LCases) EXPECT_EQ(TIdStack::IsIP(C.FText), C.FExpected) << C.FText;
}

struct TCanonicalCase {
  const char* FText;
  const char* FCanonical;
};

TEST(StackAddressForms, MakeCanonicalIPv6Address) {
  const TCanonicalCase LCases[] = {
      {"::1", "0:0:0:0:0:0:0:1"},
      {"fe80::1:2", "FE80:0:0:0:0:0:1:2"},
      {"::ffff:192.168.1.1", "0:0:0:0:0:FFFF:C0A8:0101"},
      {"1::", "1:0:0:0:0:0:0:0"},
      {"0001::", "1:0:0:0:0:0:0:0"},
      {"0:0:0:0:0:0:0:1", "0:0:0:0:0:0:0:1"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"2001:DB8:0:0:8:800:200C:417A", "2001:DB8:0:0:8:800:200C:417A"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:0102:0304"},
      {"::10.0.0.1", "0:0:0:0:0:0:0A00:0001"},
      // Not addresses.
      {"", ""},
      {"1:2", ""},                // one colon
      {"1:2:3:4:5:6:7:8:9", ""},  // eight colons
      {"1::2::3", ""},            // two double colons
      {"1::g", ""},               // a letter beyond f
      {"1.2.3.4", ""},            // no colons
      {"::1.2.3", ""},            // two dots
      {"::1.2.3.a", ""},          // a hex letter after a dot
      {"::256.1.1.1", ""},        // IPv4 part out of range
      {"1.2.3.4::1", ""},         // the dotted part before the last colon
      {"12345::", ""},            // group above FFFF
      {"1:2:3", ""},              // too few groups without "::"
      {"fe80::1%eth0", ""},       // zone index
  };
  for (const auto& C : LCases)
    EXPECT_EQ(TIdStack::MakeCanonicalIPv6Address(C.FText), C.FCanonical) << C.FText;
}

// -------------------------------------------------------------- resolution

std::atomic<int> GLookups{0};

// Stands in for the system lookup. With the result 2 the address in VAddress is used; 0 and -1
// both end in a resolve error, and the number returned here reappears in its message.
int FakeLookup(const std::string& AHostName, TIdIPVersion AIPVersion, std::string& VAddress) {
  ++GLookups;
  if (AHostName == "known.test") {
    VAddress = AIPVersion == Id_IPv4 ? "10.1.2.3" : "fd00::5";
    return 2;
  }
  return AHostName == "broken.test" ? -1 : 0;
}

// FUser is a member, so it is constructed before SetUp and destroyed after TearDown. The lookup is
// therefore replaced and restored while the fixture still has its stack.
class StackResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    GLookups = 0;
    // No query may leave the machine: names are answered here.
    TIdStackUnix::SetHostLookupProc(&FakeLookup);
  }
  void TearDown() override { TIdStackUnix::SetHostLookupProc(nullptr); }
  TStackUser FUser;
};

TEST_F(StackResolve, LocalhostAndLiteralsNeedNoLookup) {
  // The counter belongs to the class and keeps running across tests, so only its difference from
  // this starting value means anything.
  const std::uint64_t LBefore = TIdStack::HostByNameCount();
  for (const char* LName : {"localhost", "LocalHost", "LOCALHOST"}) {
    EXPECT_EQ(GStack->ResolveHost(LName, Id_IPv4), "127.0.0.1");
    EXPECT_EQ(GStack->ResolveHost(LName, Id_IPv6), "::1");
  }
  EXPECT_EQ(GStack->ResolveHost("10.9.8.7", Id_IPv4), "10.9.8.7");
  EXPECT_EQ(GStack->ResolveHost(" 10.9.8.7", Id_IPv4), " 10.9.8.7") << "returned unchanged";
  // An IPv6 literal comes back in canonical form, unlike the IPv4 literal above, which keeps even
  // its leading blank.
  EXPECT_EQ(GStack->ResolveHost("::1", Id_IPv6), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(GLookups, 0);
  EXPECT_EQ(TIdStack::HostByNameCount(), LBefore);
}

TEST_F(StackResolve, NamesGoThroughHostByName) {
  const std::uint64_t LBefore = TIdStack::HostByNameCount();
  EXPECT_EQ(GStack->ResolveHost("known.test", Id_IPv4), "10.1.2.3");
  EXPECT_EQ(GStack->ResolveHost("known.test", Id_IPv6), "fd00::5");
  // An IPv4 literal is a name for IPv6.
  EXPECT_THROW(GStack->ResolveHost("10.9.8.7", Id_IPv6), EIdResolveError);
  // One lookup for each of the three calls. The literal asked for as IPv6 also reaches FakeLookup,
  // which does not know it and returns 0, and that becomes the EIdResolveError.
  EXPECT_EQ(GLookups, 3);
  EXPECT_EQ(TIdStack::HostByNameCount(), LBefore + 3);
}

TEST_F(StackResolve, UnresolvableNameRaisesResolveError) {
  struct {
    const char* FName;
    TIdIPVersion FVersion;
    const char* FMessage;
  } LCases[] = {
      {"nosuch.test", Id_IPv4, "Error resolving host nosuch.test: Error (0)"},
      {"nosuch.test", Id_IPv6, "Error resolving host nosuch.test: Error (0)"},
      {"broken.test", Id_IPv4, "Error resolving host broken.test: Error (-1)"},
  };
  for (const auto& C : LCases) {
    try {
      GStack->HostByName(C.FName, C.FVersion);
      ADD_FAILURE() << "no error for " << C.FName;
    } catch (const EIdResolveError& E) {
      EXPECT_EQ(E.Message(), C.FMessage);
    }
  }
}

TEST_F(StackResolve, UnsupportedIPVersion) {
  // A value that is neither Id_IPv4 nor Id_IPv6, which only a cast can produce.
  const auto LBad = static_cast<TIdIPVersion>(5);
  try {
    GStack->ResolveHost("known.test", LBad);
    ADD_FAILURE() << "no error";
  } catch (const EIdIPVersionUnsupported& E) {
    EXPECT_EQ(E.Message(), "The requested IPVersion / Address family is not supported.");
  }
  EXPECT_THROW(GStack->NewSocketHandle(Id_SOCK_STREAM, 0, LBad), EIdIPVersionUnsupported);
  // The version is checked before the lookup: known.test would have been answered, yet FakeLookup
  // was not called.
  EXPECT_EQ(GLookups, 0);
}

TEST(StackSystemResolver, HostsFileAnswersLocalhost) {
  // The hosts file has this name, so the lookup ends there without any
  // query to a name server.
  TStackUser LUser;
  // A null procedure selects the system's own lookup, so this test does not depend on what an
  // earlier one installed.
  TIdStackUnix::SetHostLookupProc(nullptr);
  EXPECT_EQ(GStack->HostByName("localhost", Id_IPv4), "127.0.0.1");
  std::string LAddress;
  // An empty name is reported as not found through the result 0, the same value FakeLookup gives
  // for an unknown host.
  EXPECT_EQ(TIdStackUnix::SystemHostLookup("", Id_IPv4, LAddress), 0);
}

// ------------------------------------------------------------------- errors

TEST(StackErrors, TranslatedMessages) {
  TStackUser LUser;
  struct {
    int FError;
    const char* FText;
  } LCases[] = {
      {4, "Socket Error # 4\r\nInterrupted system call."},
      {39, "Socket Error # 39\r\nDirectory not empty"},
      {88, "Socket Error # 88\r\nSocket operation on non-socket."},
      {104, "Socket Error # 104\r\nConnection reset by peer."},
      {111, "Socket Error # 111\r\nConnection refused."},
      {115, "Socket Error # 115\r\nOperation now in progress."},
      {12345, "Socket Error # 12345\r\n"},
      {0, "Socket Error # 0\r\n"},
  };
  for (const auto& C : LCases) EXPECT_EQ(GStack->WSTranslateSocketErrorMsg(C.FError), C.FText);
}

TEST(StackErrors, RaiseSocketErrorPicksTheClass) {
  TStackUser LUser;
  try {
    GStack->RaiseSocketError(88);
  } catch (const EIdNotASocket& E) {
    EXPECT_EQ(E.GetLastError(), 88);
    EXPECT_EQ(E.Message(), "Socket Error # 88\r\nSocket operation on non-socket.");
  }
  try {
    GStack->RaiseSocketError(110);
  } catch (const EIdNotASocket&) {
    ADD_FAILURE() << "only ENOTSOCK is EIdNotASocket";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.GetLastError(), 110);
    EXPECT_EQ(E.Message(), "Socket Error # 110\r\nConnection timed out.");
  }
}

// A result other than -1 is handed back unchanged, with or without a list. For -1 the last error
// is read: if the list contains it, its number is returned, otherwise EIdSocketError is raised.
TEST(StackErrors, CheckForSocketErrorWithAndWithoutIgnoredErrors) {
  TStackUser LUser;
  EXPECT_EQ(GStack->CheckForSocketError(7), 7);
  EXPECT_EQ(GStack->CheckForSocketError(0, {104}), 0);

  errno = EPIPE;
  EXPECT_EQ(GStack->WSGetLastError(), 104) << "a broken pipe reads as a reset";
  // Set again directly before the call, because errno may be changed by whatever runs in between.
  // The translation to 104 happens before the list is searched, so listing 104 is enough to ignore
  // a broken pipe.
  errno = EPIPE;
  EXPECT_EQ(GStack->CheckForSocketError(-1, {108, 103, 104, 110}), 104);

  errno = ECONNREFUSED;
  try {
    GStack->CheckForSocketError(-1, {108, 103, 104, 110});
    ADD_FAILURE() << "no error";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.GetLastError(), 111);
  }
  // Here EBADF keeps its own number 9. Only after a failed Accept, as shown further down, does it
  // read as EINTR.
  errno = EBADF;
  try {
    GStack->CheckForSocketError(-1);
    ADD_FAILURE() << "no error";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.GetLastError(), 9);
    EXPECT_EQ(E.Message(), "Socket Error # 9\r\nBad file number.");
  }
}

// ------------------------------------------------------------ real sockets

// A connected client socket of the stack, closed at the end.
class StackSocket : public ::testing::Test {
 protected:
  void TearDown() override {
    // -1 means there is nothing to close. A test that disconnects by itself must set FSocket to
    // -1, or this would close the same number a second time, perhaps after it had been given to
    // another socket.
    if (FSocket >= 0) GStack->Disconnect(FSocket);
  }
  void ConnectTo(std::uint16_t APort) {
    // The handle is stored in the member before Connect, so TearDown still closes it when Connect
    // raises.
    FSocket = GStack->NewSocketHandle(Id_SOCK_STREAM, Id_IPPROTO_IP);
    GStack->Connect(FSocket, "127.0.0.1", APort);
  }
  TStackUser FUser;
  TIdStackSocketHandle FSocket = -1;
};

TEST_F(StackSocket, RefusedConnectionRaises111) {
  std::uint16_t LPort = TLoopbackServer::UnusedPort();
  // A port of 0 means that no unused port was found, and connecting to it would prove nothing
  // about a refusal.
  ASSERT_NE(LPort, 0);
  FSocket = GStack->NewSocketHandle(Id_SOCK_STREAM, Id_IPPROTO_IP);
  try {
    GStack->Connect(FSocket, "127.0.0.1", LPort);
    ADD_FAILURE() << "connected to a port without listener";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.GetLastError(), 111);
    EXPECT_EQ(E.Message(), "Socket Error # 111\r\nConnection refused.");
  }
}

// Connect does not resolve names; that is ResolveHost's work. Even "localhost" fails with EINVAL
// (22), as do an empty text and an address with too few parts.
TEST_F(StackSocket, ConnectNeedsANumericAddress) {
  FSocket = GStack->NewSocketHandle(Id_SOCK_STREAM, Id_IPPROTO_IP);
  for (const char* LIP : {"localhost", "", "1.2.3"}) {
    try {
      GStack->Connect(FSocket, LIP, 80);
      ADD_FAILURE() << "connected to " << LIP;
    } catch (const EIdSocketError& E) {
      EXPECT_EQ(E.GetLastError(), 22) << LIP;
    }
  }
}

TEST_F(StackSocket, SendReceiveAndOrderlyClose) {
  TLoopbackServer LServer;
  // The peer's script is complete before Start. ShutdownWrite ends only the server's direction, so
  // the client reads to the end of the data while its own side is still open, and ReceiveToEnd
  // then waits for the client to close.
  LServer.Receive(5).Send("world!").ShutdownWrite().ReceiveToEnd();
  ConnectTo(LServer.Start());

  TIdBytes LHello = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(GStack->Send(FSocket, LHello), 5);
  std::string LGot;
  TIdBytes LBuffer(64);
  // Six bytes may arrive in several pieces, so the loop reads until 0 reports the end of the
  // stream. Only the first LRead bytes of the buffer are new; the rest is left from before.
  for (int LRead; (LRead = GStack->Receive(FSocket, LBuffer)) > 0;)
    LGot.append(LBuffer.begin(), LBuffer.begin() + LRead);
  EXPECT_EQ(LGot, "world!");
  EXPECT_EQ(GStack->Receive(FSocket, LBuffer), 0) << "the close stays visible";
  // Has to come before Wait: the server is in ReceiveToEnd and does not finish until this side is
  // closed.
  GStack->Disconnect(FSocket);
  FSocket = -1;
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(LServer.Received(), "hello");
}

// The arguments after the data are offset and size. A size of -1 or none means up to the end, and
// a size beyond the end is cut, so offset 5 with size 10 sends one byte.
TEST_F(StackSocket, SendTakesOffsetAndSize) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  ConnectTo(LServer.Start());
  TIdBytes LData = {'0', '1', '2', '3', '4', '5'};
  EXPECT_EQ(GStack->Send(FSocket, LData, 2, 3), 3);   // 234
  EXPECT_EQ(GStack->Send(FSocket, LData, 4, -1), 2);  // 45
  EXPECT_EQ(GStack->Send(FSocket, LData, 5, 10), 1);  // 5
  EXPECT_EQ(GStack->Send(FSocket, LData, 6), 0);
  EXPECT_EQ(GStack->Send(FSocket, LData, 99), 0) << "an offset beyond the buffer sends nothing";
  // Nothing before the buffer's first byte is ever sent.
  EXPECT_EQ(GStack->Send(FSocket, LData, -2, 3), 3);  // 012
  EXPECT_EQ(GStack->Send(FSocket, LData, -4), 6);     // 012345
  GStack->Disconnect(FSocket);
  FSocket = -1;
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  // The pieces in order are 234, 45, 5, 012 and 012345, 15 bytes in all. The two calls at or
  // beyond the end added nothing.
  EXPECT_EQ(LServer.Received(), "234455012012345");
}

TEST_F(StackSocket, SendToAResetPeerRaises104AndTheProcessLives) {
  TLoopbackServer LServer;
  LServer.Reset();
  ConnectTo(LServer.Start());
  // The script must have finished, and the reset must have arrived, before anything is sent.
  // Otherwise the first sends could still succeed on a healthy connection.
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  // The reset makes the socket readable once it has arrived.
  TOwnedPtr<TIdSocketList> LList(TIdSocketList::CreateSocketList());
  LList->Add(FSocket);
  ASSERT_TRUE(LList->SelectRead(5000));

  TIdBytes LData(1000, 'x');
  int LError = 0;
  // The test does not fix which send reports the reset. It allows up to 20 and stops at the first
  // error, so the send after the loop is certain to use a connection already known to be broken.
  for (int i = 0; i < 20 && LError == 0; ++i) {
    try {
      GStack->Send(FSocket, LData);
    } catch (const EIdSocketError& E) {
      LError = E.GetLastError();
      EXPECT_EQ(E.Message(), "Socket Error # 104\r\nConnection reset by peer.");
    }
  }
  EXPECT_EQ(LError, 104);
  // The next send meets a broken pipe: no signal, and the same error.
  try {
    GStack->Send(FSocket, LData);
    ADD_FAILURE() << "sent on a broken connection";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.GetLastError(), 104);
  }
}

TEST_F(StackSocket, SelectReadPollsOrWaits) {
  TLoopbackServer LServer;
  // Each WaitSignal holds the server until the test calls Signal, so the test decides when data
  // may appear. The pause of 150 ms before "b" gives the unlimited wait something to wait for.
  LServer.WaitSignal().Send("a").WaitSignal().Sleep(150).Send("b").ReceiveToEnd();
  ConnectTo(LServer.Start());
  TOwnedPtr<TIdSocketList> LList(TIdSocketList::CreateSocketList());
  LList->Add(FSocket);

  auto LStart = std::chrono::steady_clock::now();
  EXPECT_FALSE(LList->SelectRead(0));
  EXPECT_LT(std::chrono::steady_clock::now() - LStart, 100ms) << "0 must not wait";
  // The same list serves every wait in this test: a SelectRead that times out leaves the socket in
  // it.
  EXPECT_FALSE(LList->SelectRead(50));

  LServer.Signal();
  EXPECT_TRUE(LList->SelectRead(5000));
  TIdBytes LBuffer(1);
  // Takes the only byte out again. If "a" stayed unread, the wait for "b" would return at once and
  // the lower time limit below would fail.
  EXPECT_EQ(GStack->Receive(FSocket, LBuffer), 1);

  LServer.Signal();
  LStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(LList->SelectRead(IdTimeoutInfinite));
  // The limit lies below the 150 ms pause because the clock is started only after the signal, when
  // the server may already be in its pause.
  EXPECT_GE(std::chrono::steady_clock::now() - LStart, 100ms) << "it waited for the data";

  // SelectReadList puts the ready sockets in a list of its own, which the caller must free. "b"
  // has not been read, so the socket is ready without another signal.
  TIdSocketList* LReady = nullptr;
  EXPECT_TRUE(LList->SelectReadList(LReady, 1000));
  ASSERT_NE(LReady, nullptr);
  EXPECT_EQ(LReady->Count(), 1);
  EXPECT_TRUE(LReady->ContainsSocket(FSocket));
  FreeObject(LReady);
}

// The list behaves as a set ordered by descriptor: 3 comes before 7 although it was added later,
// and an index past the end gives -1 instead of an error.
TEST(StackSocketList, SetOperationsAndTheSizeLimit) {
  TOwnedPtr<TIdSocketList> LList(TIdSocketList::CreateSocketList());
  LList->Add(7);
  LList->Add(3);
  LList->Add(7);
  EXPECT_EQ(LList->Count(), 2) << "a socket already present is ignored";
  EXPECT_EQ(LList->GetItem(0), 3);
  EXPECT_EQ(LList->GetItem(1), 7);
  EXPECT_EQ(LList->GetItem(2), -1);
  EXPECT_TRUE(LList->ContainsSocket(7));
  EXPECT_FALSE(LList->ContainsSocket(5));
  // A number beyond the size limit may be asked for and is simply not contained. Only adding one
  // raises.
  EXPECT_FALSE(LList->ContainsSocket(5000));

  LList->Add(1023);
  try {
    LList->Add(1024);
    ADD_FAILURE() << "descriptor 1024 accepted";
  } catch (const EIdStackSetSizeExceeded& E) {
    EXPECT_EQ(E.Message(), "Set Size Exceeded.");
  }
  // The list holds 3, 7 and 1023; the rejected 1024 left it as it was. 1023 is the highest
  // descriptor that fits a set of 1024.
  EXPECT_EQ(LList->Count(), 3);

  TOwnedPtr<TIdSocketList> LClone(LList->Clone());
  LList->Remove(7);
  // Removing a socket that is no longer there has no effect, and neither removal reaches the
  // clone.
  LList->Remove(7);
  EXPECT_EQ(LList->Count(), 2);
  EXPECT_EQ(LClone->Count(), 3);
  EXPECT_TRUE(LClone->ContainsSocket(7));
  LList->Clear();
  EXPECT_EQ(LList->Count(), 0);
  EXPECT_FALSE(LList->ContainsSocket(3));
}

TEST(StackSocketList, AWaitWithoutLimitOnNoSocketsEnds) {
  // No descriptor can become ready in an empty set: waiting for one without
  // a limit would never end (a socket closed by another thread leaves its
  // list empty just so).
  TOwnedPtr<TIdSocketList> LList(TIdSocketList::CreateSocketList());
  TIdSocketList* LReady = nullptr;
  // Each result starts as true, so a false afterwards can only come from the call that wrote it.
  bool LResults[3] = {true, true, true};
  EXPECT_TRUE(ReturnsWithin(3s, [&] {
    LResults[0] = LList->SelectRead(IdTimeoutInfinite);
    LResults[1] = LList->SelectReadList(LReady, IdTimeoutInfinite);
    LResults[2] = TIdSocketList::Select(LList.get(), nullptr, LList.get(), IdTimeoutInfinite);
  }));
  EXPECT_FALSE(LResults[0]);
  EXPECT_FALSE(LResults[1]);
  EXPECT_FALSE(LResults[2]);
  EXPECT_EQ(LReady, nullptr);
  // A limited wait on nothing still waits its time.
  auto LStart = std::chrono::steady_clock::now();
  EXPECT_FALSE(LList->SelectRead(100));
  EXPECT_GE(std::chrono::steady_clock::now() - LStart, 90ms);
}

TEST_F(StackSocket, BindListenAcceptAndAddresses) {
  TIdStackSocketHandle LListen = GStack->NewSocketHandle(Id_SOCK_STREAM, Id_IPPROTO_IP);
  // Port 0 lets the system pick a free port, which GetSocketName then reports. This avoids a fixed
  // number that another program might hold.
  GStack->Bind(LListen, "127.0.0.1", 0);
  GStack->Listen(LListen, 4);
  std::string LIP;
  TIdPort LPort = 0;
  // Starts with the wrong version on purpose, so the check below proves that GetSocketName has
  // written it.
  TIdIPVersion LVersion = Id_IPv6;
  GStack->GetSocketName(LListen, LIP, LPort, LVersion);
  EXPECT_EQ(LIP, "127.0.0.1");
  EXPECT_NE(LPort, 0);
  EXPECT_EQ(LVersion, Id_IPv4);

  // One thread can play both sides because the system completes the connection into the listener's
  // queue before Accept is called.
  ConnectTo(LPort);
  std::string LPeerIP;
  TIdPort LPeerPort = 0;
  LVersion = Id_IPv6;
  TIdStackSocketHandle LAccepted = GStack->Accept(LListen, LPeerIP, LPeerPort, LVersion);
  ASSERT_GE(LAccepted, 0);
  std::string LClientIP;
  TIdPort LClientPort = 0;
  GStack->GetSocketName(FSocket, LClientIP, LClientPort, LVersion);
  EXPECT_EQ(LPeerIP, "127.0.0.1");
  // The peer port that Accept reports must be the client's own local port, which the system chose
  // during the connect.
  EXPECT_EQ(LPeerPort, LClientPort);
  EXPECT_EQ(LVersion, Id_IPv4);

  std::string LServerIP;
  TIdPort LServerPort = 0;
  GStack->GetPeerName(FSocket, LServerIP, LServerPort, LVersion);
  EXPECT_EQ(LServerPort, LPort);
  GStack->Disconnect(LAccepted);

  // A failed accept returns -1 without raising; EBADF reads as EINTR.
  GStack->Disconnect(LListen);
  EXPECT_EQ(GStack->Accept(LListen, LPeerIP, LPeerPort, LVersion), -1);
  EXPECT_EQ(GStack->WSGetLastError(), EINTR);
}

// Signals no longer end a blocked accept (it is made again), so another
// thread ends it by a shutdown() of the listening socket: the accept then
// fails without raising, and is not retried for ever.
TEST_F(StackSocket, AShutdownOfTheListenerEndsABlockedAccept) {
  TIdStackSocketHandle LListen = GStack->NewSocketHandle(Id_SOCK_STREAM, Id_IPPROTO_IP);
  GStack->Bind(LListen, "127.0.0.1", 0);
  GStack->Listen(LListen, 4);
  std::thread LCloser([LListen] {
    // Gives the other side time to be blocked inside Accept before the listener is shut down.
    std::this_thread::sleep_for(200ms);
    shutdown(LListen, SHUT_RDWR);
  });
  TIdStackSocketHandle LAccepted = 0;
  std::string LIP;
  TIdPort LPort = 0;
  TIdIPVersion LVersion = Id_IPv4;
  int LError = 0;
  EXPECT_TRUE(ReturnsWithin(3s,
                            [&] {
                              LAccepted = GStack->Accept(LListen, LIP, LPort, LVersion);
                              // Read inside the same function, directly after Accept, because
                              // errno belongs to the thread and a later call may overwrite it.
                              LError = GStack->WSGetLastError();
                            },
                            {LListen}));
  // The thread must be done with the handle before it is closed. Otherwise its shutdown could hit
  // a number that already belongs to another socket.
  LCloser.join();
  EXPECT_EQ(LAccepted, -1);
  EXPECT_EQ(LError, EINVAL);
  GStack->Disconnect(LListen);
}

TEST_F(StackSocket, OptionsAndBlockingMode) {
  TIdStackSocketHandle LSocket = GStack->NewSocketHandle(Id_SOCK_STREAM, Id_IPPROTO_IP, Id_IPv4, true);
  EXPECT_NE(fcntl(LSocket, F_GETFL) & O_NONBLOCK, 0) << "overlapped makes it non-blocking";
  // Blocking mode can be changed afterwards, so a handle is not bound to the mode it was created
  // with.
  GBSDStack->SetBlocking(LSocket, true);
  EXPECT_EQ(fcntl(LSocket, F_GETFL) & O_NONBLOCK, 0);

  int LValue = -1;
  GStack->GetSocketOption(LSocket, Id_SOL_SOCKET, Id_SO_TYPE, LValue);
  EXPECT_EQ(LValue, Id_SOCK_STREAM);
  // The times are given in milliseconds but the TCP options hold whole seconds, and the remainder
  // is dropped: 7000 reads back as 7 and 3500 as 3.
  GStack->SetKeepAliveValues(LSocket, true, 7000, 3500);
  GStack->GetSocketOption(LSocket, Id_SOL_SOCKET, Id_SO_KEEPALIVE, LValue);
  EXPECT_EQ(LValue, 1);
  GStack->GetSocketOption(LSocket, Id_IPPROTO_TCP, TCP_KEEPIDLE, LValue);
  EXPECT_EQ(LValue, 7);
  GStack->GetSocketOption(LSocket, Id_IPPROTO_TCP, TCP_KEEPINTVL, LValue);
  EXPECT_EQ(LValue, 3);
  GStack->SetKeepAliveValues(LSocket, false, 0, 0);
  GStack->GetSocketOption(LSocket, Id_SOL_SOCKET, Id_SO_KEEPALIVE, LValue);
  EXPECT_EQ(LValue, 0);

  try {
    GStack->SetSocketOption(LSocket, Id_SOL_SOCKET, 12345, 1);
    ADD_FAILURE() << "unknown option accepted";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.GetLastError(), ENOPROTOOPT);
  }
  GStack->Disconnect(LSocket);
  // An unfinished connect (EINPROGRESS) counts as would-block just as EAGAIN does, while a reset
  // is a real error.
  EXPECT_TRUE(GBSDStack->WouldBlock(EAGAIN));
  EXPECT_TRUE(GBSDStack->WouldBlock(EINPROGRESS));
  EXPECT_FALSE(GBSDStack->WouldBlock(ECONNRESET));
  EXPECT_TRUE(GStack->SupportsIPv4());
}

TEST_F(StackSocket, DatagramsCarryTheirSender) {
  TIdStackSocketHandle LReceiver = GStack->NewSocketHandle(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  TIdStackSocketHandle LSender = GStack->NewSocketHandle(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  GStack->Bind(LReceiver, "127.0.0.1", 0);
  // The sender is bound as well, so that its port is known beforehand and can be compared with the
  // one the receiver reports.
  GStack->Bind(LSender, "127.0.0.1", 0);
  std::string LIP;
  TIdPort LReceiverPort = 0, LSenderPort = 0;
  TIdIPVersion LVersion;
  GStack->GetSocketName(LReceiver, LIP, LReceiverPort, LVersion);
  GStack->GetSocketName(LSender, LIP, LSenderPort, LVersion);

  TIdBytes LData = {'p', 'i', 'n', 'g'};
  // Offset 1 and size 2 cut "in" out of "ping", so the receiver must see exactly two bytes.
  EXPECT_EQ(GStack->SendTo(LSender, LData, 1, 2, "127.0.0.1", LReceiverPort), 2);
  TIdBytes LBuffer(16);
  std::string LFrom;
  TIdPort LFromPort = 0;
  LVersion = Id_IPv6;
  EXPECT_EQ(GStack->ReceiveFrom(LReceiver, LBuffer, LFrom, LFromPort, LVersion), 2);
  EXPECT_EQ(LBuffer[0], 'i');
  EXPECT_EQ(LBuffer[1], 'n');
  EXPECT_EQ(LFrom, "127.0.0.1");
  EXPECT_EQ(LFromPort, LSenderPort);
  EXPECT_EQ(LVersion, Id_IPv4);
  GStack->Disconnect(LReceiver);
  GStack->Disconnect(LSender);
}

TEST_F(StackSocket, SelectOverSeveralLists) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  ConnectTo(LServer.Start());
  TOwnedPtr<TIdSocketList> LRead(TIdSocketList::CreateSocketList());
  TOwnedPtr<TIdSocketList> LWrite(TIdSocketList::CreateSocketList());
  LRead->Add(FSocket);
  LWrite->Add(FSocket);
  // Nothing to read, but room to write: only the write list keeps it.
  EXPECT_TRUE(TIdSocketList::Select(LRead.get(), LWrite.get(), nullptr, 1000));
  EXPECT_EQ(LRead->Count(), 0);
  EXPECT_TRUE(LWrite->ContainsSocket(FSocket));
  EXPECT_FALSE(TIdSocketList::Select(LRead.get(), nullptr, nullptr, 0));
}

TEST_F(StackSocket, DatagramWithPacketInfo) {
  TIdStackSocketHandle LReceiver = GStack->NewSocketHandle(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  GStack->Bind(LReceiver, "127.0.0.1", 0);
  // Must be set before the datagram arrives, because the system attaches the destination address
  // and interface only for sockets that have asked for them.
  GStack->SetSocketOption(LReceiver, Id_IPPROTO_IP, IP_PKTINFO, 1);
  std::string LIP;
  TIdPort LPort = 0;
  TIdIPVersion LVersion;
  GStack->GetSocketName(LReceiver, LIP, LPort, LVersion);
  TIdStackSocketHandle LSender = GStack->NewSocketHandle(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  // Size -1 sends the whole buffer, one byte. This sender was not bound, so its port is chosen by
  // the system and can only be checked for not being 0.
  GStack->SendTo(LSender, TIdBytes{'z'}, 0, -1, "127.0.0.1", LPort);

  TIdBytes LBuffer(8);
  TIdPacketInfo LInfo;
  EXPECT_EQ(GStack->ReceiveMsg(LReceiver, LBuffer, LInfo), 1);
  EXPECT_EQ(LInfo.SourceIP, "127.0.0.1");
  EXPECT_NE(LInfo.SourcePort, 0);
  EXPECT_EQ(LInfo.DestIP, "127.0.0.1");
  EXPECT_NE(LInfo.DestIF, 0);
  GStack->Disconnect(LReceiver);
  GStack->Disconnect(LSender);
}

TEST(StackMachine, NamesServicesAndLocalAddresses) {
  TStackUser LUser;
  EXPECT_FALSE(GStack->ReadHostName().empty());
  TStrings* LAddresses = GStack->GetLocalAddresses();
  int LLoopback = LAddresses->IndexOf("127.0.0.1");
  ASSERT_GE(LLoopback, 0);
  // The number stored with each address is its IP version.
  EXPECT_EQ(LAddresses->GetNumber(LLoopback), Id_IPv4);
  EXPECT_FALSE(GStack->GetLocalAddress().empty());

  // A text of digits is taken as the port itself, other names are looked up among the system's
  // services, and 0 stands for unknown.
  EXPECT_EQ(GBSDStack->WSGetServByName("8080"), 8080);
  EXPECT_EQ(GBSDStack->WSGetServByName("http"), 80);
  EXPECT_EQ(GBSDStack->WSGetServByName("no-such-service"), 0);
  EXPECT_EQ(GBSDStack->WSGetServByPort(80), "http");
  TStringList LNames;
  GBSDStack->AddServByPortToList(80, &LNames);
  // www is an alias of http, so the list must hold the aliases of a port as well as the main name.
  EXPECT_GE(LNames.IndexOf("www"), 0);
}

TEST(StackByteOrder, HostToNetworkAndBack) {
  TStackUser LUser;
  // The casts choose the overload; a plain literal would be an int and match none of the three
  // widths exactly.
  std::uint16_t L16 = GStack->HostToNetwork(static_cast<std::uint16_t>(0x1234));
  std::uint32_t L32 = GStack->HostToNetwork(static_cast<std::uint32_t>(0x12345678));
  std::uint64_t L64 = GStack->HostToNetwork(static_cast<std::uint64_t>(0x0102030405060708ULL));
  // The bytes are read from memory in order, so the expected values are the same whatever the byte
  // order of the machine.
  const auto* B16 = reinterpret_cast<const std::uint8_t*>(&L16);
  const auto* B32 = reinterpret_cast<const std::uint8_t*>(&L32);
  const auto* B64 = reinterpret_cast<const std::uint8_t*>(&L64);
  EXPECT_EQ(B16[0], 0x12);
  EXPECT_EQ(B16[1], 0x34);
  EXPECT_EQ(B32[0], 0x12);
  EXPECT_EQ(B32[3], 0x78);
  EXPECT_EQ(B64[0], 0x01);
  EXPECT_EQ(B64[7], 0x08);
  EXPECT_EQ(GStack->NetworkToHost(L16), 0x1234);
  EXPECT_EQ(GStack->NetworkToHost(L32), 0x12345678u);
  EXPECT_EQ(GStack->NetworkToHost(L64), 0x0102030405060708ULL);

  // In an address each of the eight 16-bit groups is converted by itself and the order of the
  // groups stays. Group 0 fills bytes 0 and 1, group 7 bytes 14 and 15.
  TIdIPv6Address LAddr = {0xFE80, 1, 2, 3, 4, 5, 6, 0xABCD};
  TIdIPv6Address LNet = GStack->HostToNetwork(LAddr);
  const auto* B6 = reinterpret_cast<const std::uint8_t*>(LNet.data());
  EXPECT_EQ(B6[0], 0xFE);
  EXPECT_EQ(B6[1], 0x80);
  EXPECT_EQ(B6[14], 0xAB);
  EXPECT_EQ(B6[15], 0xCD);
  EXPECT_EQ(GStack->NetworkToHost(LNet), LAddr);
}

TEST(StackChecksum, InternetChecksum) {
  TStackUser LUser;
  // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2; the checksum
  // is its complement.
  TIdBytes LData = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  // The plain sum is 2DDF0. Its carry 2 is added back to DDF0, which gives DDF2, and inverting
  // that gives 220D.
  EXPECT_EQ(GStack->CalcCheckSum(LData), 0x220D);
  TIdBytes LOdd = {0x01};
  // A last odd byte counts as the high half of a word padded with zero: 01 becomes 0100, whose
  // complement is FEFF.
  EXPECT_EQ(GStack->CalcCheckSum(LOdd), 0xFEFF);
  // Enough FFFF words to overflow a 32-bit sum before its carries are
  // folded: all of them add up to FFFF, the final 0001 to 0001.
  TIdBytes LLarge(200000, 0xFF);
  LLarge.push_back(0x00);
  LLarge.push_back(0x01);
  EXPECT_EQ(GStack->CalcCheckSum(LLarge), 0xFFFE);
}

}  // namespace
