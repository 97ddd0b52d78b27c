#include "IdIOHandlerStack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "IdException.h"
#include "IdExceptionCore.h"
#include "IdStack.h"
#include "LoopbackServer.h"
#include "RecordingProxy.h"

namespace {

using TClock = std::chrono::steady_clock;
using THandlerPtr = TOwnedPtr<TIdIOHandlerStack>;

// The caller owns the result through the smart pointer, so the handler dies at the end of the
// test's scope. With the default port of 0, Open prepares the handle without connecting, which
// suits tests that only look at properties.
THandlerPtr NewHandler(const std::string& AHost = std::string(), int APort = 0) {
  THandlerPtr LHandler(TComponent::Create<TIdIOHandlerStack>());
  LHandler->SetHost(AHost);
  LHandler->SetPort(APort);
  return LHandler;
}

// Uses the steady clock, so a change of the system time during a test cannot distort the result.
// The cast drops fractions: 299.9 ms counts as 299, which is one reason to give lower limits some
// slack.
long ElapsedMs(TClock::time_point AStart) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count());
}

// The expected text holds the Linux error number 111 (ECONNREFUSED) and a CR LF between its two
// lines. The tests that compare whole messages share it, so a change of wording is made here once.
std::string RefusedMessage() {
  return "Socket Error # 111\r\nConnection refused.";
}

// A listener on loopback that never answers a SYN: its accept queue (backlog
// 0) is filled with connections nobody accepts, after which Linux drops
// further SYNs, so a connect to it blocks until the client gives up.
class TUnansweredListener {
 public:
  // A setup step that fails returns early and leaves FPort at 0 or FFull at false. The constructor
  // does not throw, so a test must assert Ready() before it relies on the listener.
  TUnansweredListener() {
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t LLen = sizeof LAddr;
    // The port in LAddr is still 0 here, which lets the kernel pick a free one. getsockname then
    // writes the chosen port back into LAddr, and the filler connects below reuse that same
    // structure as their target.
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
        ::listen(FListener, 0) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&LAddr), &LLen) != 0)
      return;
    FPort = ntohs(LAddr.sin_port);
    // Connect without blocking until one connect stays unanswered: from then
    // on the queue is full. The queue holds backlog + 1 entries on Linux, but
    // the loop does not rely on the number.
    for (int i = 0; i < 16 && !FFull; ++i) {
      // Non-blocking, because the connect that finds the queue full would otherwise hang the
      // constructor, which is the very state it is looking for.
      int LFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      // Stored before the connect so that the destructor closes the socket on each way out of the
      // loop. The fillers stay open for the life of the object.
      FFillers.push_back(LFd);
      int LResult = ::connect(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr);
      // Connected at once, so this socket took a place in the queue; try the next one.
      if (LResult == 0) continue;
      if (errno != EINPROGRESS) break;
      pollfd LPoll{LFd, POLLOUT, 0};
      // Zero from poll means 200 ms passed without the connect being settled, so the SYN got no
      // answer. A positive result means it was settled, and the loop goes on with another socket.
      // Since the loop ends at the first silent connect, the full 200 ms is normally spent once.
      if (::poll(&LPoll, 1, 200) == 0) FFull = true;
    }
  }
  ~TUnansweredListener() {
    for (int LFd : FFillers) ::close(LFd);
    if (FListener >= 0) ::close(FListener);
  }
  // True when the queue is known to be full.
  bool Ready() const { return FFull && FPort != 0; }
  int Port() const { return FPort; }

 private:
  // Stays -1 until a socket exists, and the destructor tests for that before closing.
  int FListener = -1;
  int FPort = 0;
  bool FFull = false;
  std::vector<int> FFillers;
};

// ---------------------------------------------------------------- registry

TEST(IOHandlerStackRegistry, IsTheDefaultHandlerClassFromStartUp) {
  // The test registers nothing itself, so the default must already have been installed when it
  // runs. The cast below then checks that the factory makes this class and not merely one that
  // shares its base.
  EXPECT_TRUE(TIdIOHandler::DefaultClass() == IOHandlerClass<TIdIOHandlerStack>());
  TOwnedPtr<TIdIOHandler> LHandler(TIdIOHandler::MakeDefaultIOHandler());
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(LHandler.get()), nullptr);
}

// ------------------------------------------------------------- destination

TEST(IOHandlerSocketDestination, SplitsAtTheLastColonAndLeavesOutTheDefaultPort) {
  struct TCase {
    const char* Value;
    std::uint16_t DefaultPort;
    const char* Host;
    int Port;
    const char* ReadBack;
  };
  // Three outcomes are covered. A number after the last colon is taken, with blanks around it
  // ignored, so "a:b:81" gives host "a:b" and port 81. Text that is no number, or nothing at all,
  // falls back to the default port: "example.org:http" with default 80 gives port 80. A value
  // without a colon leaves host and port as they were. Reading back omits the port when it equals
  // the default.
  const TCase LCases[] = {
      {"example.org:8080", 0, "example.org", 8080, "example.org:8080"},
      {"a:b:81", 0, "a:b", 81, "a:b:81"},
      {"example.org: 8080 ", 0, "example.org", 8080, "example.org:8080"},
      {"example.org:http", 80, "example.org", 80, "example.org"},
      {"example.org:80", 80, "example.org", 80, "example.org"},
      {"example.org:", 21, "example.org", 21, "example.org"},
      {"no-colon", 0, "before", 7, "before:7"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Value);
    // Starting from "before" and 7 makes an unchanged handler recognisable, which the row without
    // a colon depends on.
    THandlerPtr LHandler = NewHandler("before", 7);
    // Set first, so that the default is in place when a row's port text cannot be used.
    LHandler->SetDefaultPort(LCase.DefaultPort);
    LHandler->SetDestination(LCase.Value);
    EXPECT_EQ(LHandler->GetHost(), LCase.Host);
    EXPECT_EQ(LHandler->GetPort(), LCase.Port);
    EXPECT_EQ(LHandler->GetDestination(), LCase.ReadBack);
  }
}

// The limits are tested on both sides: 0 and 65535 pass, -1 and 65536 do not. The value
// 99999999999 does not fit in 32 bits, where it would wrap to 1215752191, so the message proves
// that the number is parsed in a wider form. Blanks around a number do not reach the message.
TEST(IOHandlerSocketDestination, APortBeyondSixteenBitsIsRefusedAndChangesNothing) {
  const struct {
    const char* Value;
    const char* Message;  // empty: taken
  } LCases[] = {
      {"example.org:65535", ""},
      {"example.org:0", ""},
      {"example.org:65536", "Port 65536 is out of range (0 - 65535)."},
      {"example.org:70000", "Port 70000 is out of range (0 - 65535)."},
      {"example.org: 70000 ", "Port 70000 is out of range (0 - 65535)."},
      {"example.org:-1", "Port -1 is out of range (0 - 65535)."},
      {"example.org:99999999999", "Port 99999999999 is out of range (0 - 65535)."},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Value);
    THandlerPtr LHandler = NewHandler("before", 7);
    std::string LMessage;
    try {
      LHandler->SetDestination(LCase.Value);
    } catch (const EIdPortOutOfRange& E) {
      LMessage = E.Message();
    }
    // An empty expected message stands for success, so this one comparison catches both a missing
    // exception and an unexpected one.
    EXPECT_EQ(LMessage, LCase.Message);
    if (LMessage.empty()) {
      EXPECT_EQ(LHandler->GetHost(), "example.org");
    } else {
      // Host and port are checked together because a refused value must not be half applied:
      // storing the host before the port has been judged would leave "example.org" with port 7.
      EXPECT_EQ(LHandler->GetHost(), "before");
      EXPECT_EQ(LHandler->GetPort(), 7);
    }
  }
}

// ----------------------------------------------------------------- connect

TEST(IOHandlerStackConnect, ConnectsBindsAndReportsStatusInOrder) {
  TLoopbackServer LServer;
  // The server speaks first and then reads until the client closes, so its script cannot finish
  // before the Close below.
  LServer.Send("hi").ReceiveToEnd();
  LServer.Start();
  // The mixed case shows that the status text repeats the host as it was given, while the connect
  // message carries the resolved address.
  THandlerPtr LHandler = NewHandler("LocalHost", LServer.Port());
  std::vector<std::string> LEvents;
  LHandler->OnStatus = [&](TObject* ASender, TIdStatus, const std::string& AText) {
    EXPECT_EQ(ASender, LHandler.get());
    LEvents.push_back(AText);
  };
  // Each callback puts into its text whether a socket exists at that moment. The comparison of
  // LEvents therefore checks the state at each step as well as the order: no socket before the
  // bind, one from the allocation on.
  LHandler->OnBeforeBind = [&](TObject*) {
    LEvents.push_back(LHandler->BindingAllocated() ? "before bind, socket" : "before bind");
  };
  LHandler->OnSocketAllocated = [&](TObject*) {
    LEvents.push_back(LHandler->BindingAllocated() ? "allocated" : "allocated, no socket");
  };
  LHandler->OnAfterBind = [&](TObject*) {
    LEvents.push_back("after bind " + LHandler->GetBinding()->GetIP());
  };
  // A fixed local address makes the text recorded after the bind predictable.
  LHandler->SetBoundIP("127.0.0.1");
  LHandler->Open();

  const std::vector<std::string> LExpected = {"before bind", "allocated", "after bind 127.0.0.1",
                                              "Resolving hostname LocalHost.", "Connecting to 127.0.0.1."};
  // The local side is bound before the host name is resolved, so the two status messages come
  // last.
  EXPECT_EQ(LEvents, LExpected);
  EXPECT_TRUE(LHandler->GetOpened());
  EXPECT_EQ(LHandler->GetBinding()->GetPeerPort(), LServer.Port());
  EXPECT_EQ(LHandler->ReadString(2), "hi");
  LHandler->Close();
  EXPECT_FALSE(LHandler->BindingAllocated());
  // Only after Close can the server's read to the end finish; waiting earlier would run into the
  // wait's limit.
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

// A host that is already an address goes straight to connecting, while a name adds the resolving
// event first. The third row asks for IPv6, so "localhost" has to become ::1 and not 127.0.0.1.
TEST(IOHandlerStackConnect, OnlyNamesAreResolvedForEitherIPVersion) {
  struct TCase {
    const char* Host;
    TIdIPVersion Version;
    std::vector<std::string> Events;
  };
  const std::uint16_t LPort = TLoopbackServer::UnusedPort();
  const TCase LCases[] = {
      {"127.0.0.1", Id_IPv4, {"Connecting to 127.0.0.1."}},
      {"::1", Id_IPv6, {"Connecting to ::1."}},
      {"localhost", Id_IPv6, {"Resolving hostname localhost.", "Connecting to ::1."}},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Host);
    THandlerPtr LHandler = NewHandler(LCase.Host, LPort);
    LHandler->SetIPVersion(LCase.Version);
    std::vector<std::string> LEvents;
    LHandler->OnStatus = [&](TObject*, TIdStatus, const std::string& AText) { LEvents.push_back(AText); };
    // Nothing listens there: the connect itself is refused, after the
    // address was settled.
    try {
      LHandler->Open();
      // ADD_FAILURE records the problem and lets the remaining rows run, where FAIL would leave
      // the test.
      ADD_FAILURE() << "no exception";
    } catch (const EIdSocketError& E) {
      EXPECT_EQ(E.GetLastError(), 111);
    }
    EXPECT_EQ(LEvents, LCase.Events);
    // The handle is still there after a refused connect, and it keeps the requested IP version.
    EXPECT_EQ(LHandler->GetBinding()->GetIPVersion(), LCase.Version);
  }
}

// The host is set and the port is 0, which is enough to skip the connect. The handler then counts
// as opened and has a handle object, but that object holds no system socket, so GetOpened alone
// does not mean there is a connection.
TEST(IOHandlerStackConnect, OpenWithoutHostOrPortOnlyPreparesTheHandle) {
  THandlerPtr LHandler = NewHandler("127.0.0.1", 0);
  LHandler->Open();
  EXPECT_TRUE(LHandler->GetOpened());
  ASSERT_NE(LHandler->GetBinding(), nullptr);
  EXPECT_FALSE(LHandler->BindingAllocated());
}

TEST(IOHandlerStackConnect, RefusedConnectRaisesTheSocketError) {
  THandlerPtr LHandler = NewHandler("127.0.0.1", TLoopbackServer::UnusedPort());
  try {
    LHandler->Open();
    FAIL() << "no exception";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.GetLastError(), 111);
    EXPECT_EQ(E.Message(), RefusedMessage());
  }
}

TEST(IOHandlerStackConnect, NoTimeOutMeansABlockingConnectOnTheCallingThread) {
  // A blocking connect to loopback is prompt; one that takes longer than
  // 100 ms went some other way.
  for (int LTimeout : {0, IdTimeoutDefault, IdTimeoutInfinite}) {
    SCOPED_TRACE(LTimeout);
    TLoopbackServer LServer;
    LServer.ReceiveToEnd();
    LServer.Start();
    THandlerPtr LHandler = NewHandler("127.0.0.1", LServer.Port());
    LHandler->SetConnectTimeout(LTimeout);
    TClock::time_point LStart = TClock::now();
    LHandler->Open();
    // The limit lies below the 125 ms polling step, so a connect that went through a thread would
    // exceed it even if the peer answered at once.
    EXPECT_LT(ElapsedMs(LStart), 100);
    // The server is still reading at this point, so the connection is open. The handler is
    // declared after the server and is destroyed first, which ends that read at the close of each
    // round.
    EXPECT_TRUE(LHandler->Connected());
  }
}

TEST(IOHandlerStackConnect, ConnectUnderATimeOutSucceedsOrReRaisesTheThreadsError) {
  TLoopbackServer LServer;
  // Reads exactly the two bytes of "ok", so Wait can succeed while the client is still connected.
  LServer.Receive(2);
  LServer.Start();
  THandlerPtr LHandler = NewHandler("127.0.0.1", LServer.Port());
  LHandler->SetConnectTimeout(2000);
  LHandler->Open();
  EXPECT_TRUE(LHandler->Connected());
  LHandler->Write(std::string("ok"));
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(LServer.Received(), "ok");

  // The refusal happens on the connect thread and reaches the caller as is.
  THandlerPtr LRefused = NewHandler("127.0.0.1", TLoopbackServer::UnusedPort());
  LRefused->SetConnectTimeout(2000);
  TClock::time_point LStart = TClock::now();
  try {
    LRefused->Open();
    FAIL() << "no exception";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.GetLastError(), 111);
    EXPECT_EQ(E.Message(), RefusedMessage());
  }
  // Half of the 2000 ms limit: the refusal itself must end the wait, instead of being reported
  // when the time is up.
  EXPECT_LT(ElapsedMs(LStart), 1000);
}

TEST(IOHandlerStackConnect, UnansweredConnectTimesOutAndClosesTheHandler) {
  TUnansweredListener LListener;
  // Without a full queue the connect would succeed and the test would blame the handler, so it
  // stops here when the setup did not work.
  ASSERT_TRUE(LListener.Ready()) << "could not fill the accept queue";
  THandlerPtr LHandler = NewHandler("127.0.0.1", LListener.Port());
  LHandler->SetConnectTimeout(300);
  TClock::time_point LStart = TClock::now();
  try {
    LHandler->Open();
    FAIL() << "no exception";
  } catch (const EIdConnectTimeout& E) {
    EXPECT_EQ(E.Message(), "Connect timed out.");
  }
  long LElapsed = ElapsedMs(LStart);
  // The lower limit proves that the handler really waited, with 50 ms of slack below the 300 ms
  // asked for. The upper limit leaves room for a busy machine.
  EXPECT_GE(LElapsed, 250);
  EXPECT_LE(LElapsed, 1500);
  // After a timeout the handler is closed and its socket released, unlike the port 0 case, where
  // it stays open without one.
  EXPECT_FALSE(LHandler->GetOpened());
  EXPECT_FALSE(LHandler->BindingAllocated());
}

TEST(IOHandlerStackConnect, AConnectUnderATimeOutLeavesTheSocketBlockingAndItsPeerKnown) {
  // The timed connect is made without blocking; the socket's own sends and
  // receives afterwards expect it blocking again, and the handle must know
  // its peer and local address as after a plain connect.
  const struct {
    const char* Name;
    int ConnectTimeout;
    std::uint64_t DeadlineIn;  // 0: none
  } LCases[] = {
      {"a connect time-out", 2000, 0},
      {"the handler's deadline", 0, 5000},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.Receive(2);
    LServer.Start();
    THandlerPtr LHandler = NewHandler("127.0.0.1", LServer.Port());
    LHandler->SetConnectTimeout(LCase.ConnectTimeout);
    if (LCase.DeadlineIn != 0) LHandler->SetDeadline(Ticks64() + LCase.DeadlineIn);
    LHandler->Open();
    TIdSocketHandle* LBinding = LHandler->GetBinding();
    const int LFlags = ::fcntl(LBinding->GetHandle(), F_GETFL);
    ASSERT_GE(LFlags, 0);
    EXPECT_EQ(LFlags & O_NONBLOCK, 0);
    EXPECT_EQ(LBinding->GetPeerIP(), "127.0.0.1");
    EXPECT_EQ(LBinding->GetPeerPort(), LServer.Port());
    EXPECT_EQ(LBinding->GetIP(), "127.0.0.1");
    EXPECT_NE(LBinding->GetPort(), 0);
    EXPECT_EQ(LBinding->Send(std::string("ok")), 2);
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(LServer.Received(), "ok");
  }
}

TEST(IOHandlerStackConnect, ReopeningMakesANewConnectionOnTheSameHandle) {
  // The second Open comes without a Close: the first connection must still
  // end (its peer sees the close) rather than leak.
  TLoopbackServer LServer;
  // One step for each of the three connections: read "a", read to the end, read "b". The middle
  // step ends only when the second connection is closed, so a third Open that leaked that socket
  // would leave the script stuck and make Wait fail.
  LServer.Receive(1).Accept().ReceiveToEnd().Accept().Receive(1);
  LServer.Start();
  THandlerPtr LHandler = NewHandler("127.0.0.1", LServer.Port());
  LHandler->Open();
  TIdSocketHandle* LBinding = LHandler->GetBinding();
  LHandler->Write(std::string("a"));
  LHandler->Close();
  LHandler->Open();
  LHandler->Open();
  // The handle object outlives Close and Open; only the socket inside it is replaced.
  EXPECT_EQ(LHandler->GetBinding(), LBinding);
  LHandler->Write(std::string("b"));
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(LServer.Received(), "ab");
  EXPECT_EQ(LServer.AcceptedCount(), 3);
}

// ------------------------------------------------------- transparent proxy

TEST(IOHandlerStackProxy, EnabledProxyIsTheFirstHopAndGetsTheUnresolvedDestination) {
  // The "proxy server" only records what the proxy kind writes over the
  // connection; the destination name resolves nowhere.
  TLoopbackServer LProxyServer;
  // Five bytes are the length of "hello", the greeting set on the proxy below.
  LProxyServer.Receive(5).ReceiveToEnd();
  LProxyServer.Start();
  // Giving the proxy an owner makes the handler link to this very object instead of copying it, so
  // the calls can be read from LProxy. The owner is declared before the handler and thus outlives
  // it.
  TComponent LOwner;
  auto* LProxy = TComponent::Create<TRecordingProxy>(&LOwner);
  LProxy->SetHost("127.0.0.1");
  LProxy->SetPort(LProxyServer.Port());
  LProxy->SetGreeting("hello");

  THandlerPtr LHandler = NewHandler("destination.invalid", 4321);
  LHandler->SetTransparentProxy(LProxy);
  // The counter is shared by the whole process, so the test compares it before and after Open
  // instead of expecting a fixed number. The proxy's host is an address and the destination is
  // passed on as a name, so no lookup may happen.
  std::uint64_t LLookups = TIdStack::HostByNameCount();
  LHandler->Open();

  EXPECT_EQ(TIdStack::HostByNameCount(), LLookups);
  EXPECT_EQ(LHandler->GetBinding()->GetPeerPort(), LProxyServer.Port());
  // Stops the test when the count is wrong, since the checks below index the first call.
  ASSERT_EQ(LProxy->Calls().size(), 1u);
  EXPECT_EQ(LProxy->Calls()[0].IOHandler, LHandler.get());
  EXPECT_EQ(LProxy->Calls()[0].Host, "destination.invalid");
  EXPECT_EQ(LProxy->Calls()[0].Port, 4321);
  EXPECT_EQ(LProxy->Calls()[0].IPVersion, Id_IPv4);
  LHandler->Close();
  EXPECT_TRUE(LProxyServer.Wait()) << LProxyServer.Error();
  EXPECT_EQ(LProxyServer.Received(), "hello");
}

TEST(IOHandlerStackProxy, DisabledProxyIsNotCalledAndTheHandlerConnectsDirectly) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  LServer.Start();
  TComponent LOwner;
  auto* LProxy = TComponent::Create<TRecordingProxy>(&LOwner);
  LProxy->SetEnabled(false);
  LProxy->SetHost("127.0.0.1");
  // Nothing listens on this port, so a handler that used the disabled proxy would be refused
  // instead of quietly passing.
  LProxy->SetPort(TLoopbackServer::UnusedPort());

  THandlerPtr LHandler = NewHandler("127.0.0.1", LServer.Port());
  LHandler->SetTransparentProxy(LProxy);
  LHandler->Open();
  EXPECT_EQ(LHandler->GetBinding()->GetPeerPort(), LServer.Port());
  EXPECT_TRUE(LProxy->Calls().empty());
}

TEST(IOHandlerStackProxy, OwnerlessProxyIsCopiedIntoAPrivateOne) {
  THandlerPtr LHandler = NewHandler();
  // Created without an owner, which is what decides that the handler copies it.
  TOwnedPtr<TRecordingProxy> LCallers(TComponent::Create<TRecordingProxy>());
  LCallers->SetHost("proxy.one");
  LCallers->SetPort(1080);
  LCallers->SetUsername("u");

  LHandler->SetTransparentProxy(LCallers.get());
  TIdCustomTransparentProxy* LPrivate = LHandler->TransparentProxyIfAny();
  ASSERT_NE(LPrivate, nullptr);
  EXPECT_NE(LPrivate, LCallers.get());
  EXPECT_NE(dynamic_cast<TRecordingProxy*>(LPrivate), nullptr);
  // The handler owns the copy, so the copy's life ends with the handler and not with the caller's
  // object.
  EXPECT_EQ(LPrivate->GetOwner(), LHandler.get());
  EXPECT_EQ(LPrivate->GetHost(), "proxy.one");
  EXPECT_EQ(LPrivate->GetPort(), 1080);
  EXPECT_EQ(LPrivate->GetUsername(), "u");

  // Later changes to the caller's object, even its end, do not reach it.
  LCallers->SetHost("changed");
  LCallers.reset();
  EXPECT_EQ(LHandler->TransparentProxyIfAny(), LPrivate);
  EXPECT_EQ(LPrivate->GetHost(), "proxy.one");

  // Another ownerless proxy of the same class is copied into the same one.
  TOwnedPtr<TRecordingProxy> LSecond(TComponent::Create<TRecordingProxy>());
  LSecond->SetHost("proxy.two");
  LHandler->SetTransparentProxy(LSecond.get());
  // The same pointer with a new host shows that the settings were assigned to the existing copy. A
  // pointer taken earlier thus stays good as long as the class does not change.
  EXPECT_EQ(LHandler->TransparentProxyIfAny(), LPrivate);
  EXPECT_EQ(LPrivate->GetHost(), "proxy.two");

  // One of another class replaces it; none frees it.
  TOwnedPtr<TOtherRecordingProxy> LOther(TComponent::Create<TOtherRecordingProxy>());
  LOther->SetHost("proxy.three");
  LHandler->SetTransparentProxy(LOther.get());
  EXPECT_NE(dynamic_cast<TOtherRecordingProxy*>(LHandler->TransparentProxyIfAny()), nullptr);
  EXPECT_EQ(LHandler->TransparentProxyIfAny()->GetHost(), "proxy.three");
  // A count of 1 shows that the first copy was freed when the class changed; had it been kept,
  // there would be 2.
  EXPECT_EQ(LHandler->ComponentCount(), 1);
  LHandler->SetTransparentProxy(nullptr);
  EXPECT_EQ(LHandler->TransparentProxyIfAny(), nullptr);
  EXPECT_EQ(LHandler->ComponentCount(), 0);
}

TEST(IOHandlerStackProxy, OwnedProxyIsLinkedAndItsDestructionClearsTheLink) {
  THandlerPtr LHandler = NewHandler();
  // A private copy first, so that linking an owned proxy must free it.
  TOwnedPtr<TRecordingProxy> LOwnerless(TComponent::Create<TRecordingProxy>());
  LHandler->SetTransparentProxy(LOwnerless.get());
  ASSERT_EQ(LHandler->ComponentCount(), 1);

  TComponent LOwner;
  auto* LOwned = TComponent::Create<TRecordingProxy>(&LOwner);
  LHandler->SetTransparentProxy(LOwned);
  EXPECT_EQ(LHandler->TransparentProxyIfAny(), LOwned);
  // A linked proxy belongs to its own owner and is not counted here, so 0 means the private copy
  // is gone.
  EXPECT_EQ(LHandler->ComponentCount(), 0);

  LOwned->SetHost("seen.through.the.link");
  EXPECT_EQ(LHandler->TransparentProxyIfAny()->GetHost(), "seen.through.the.link");
  // The link does not keep the proxy alive. Its destruction has to reach the handler, or the next
  // read would return a dangling pointer.
  FreeObject(LOwned);
  EXPECT_EQ(LHandler->TransparentProxyIfAny(), nullptr);
}

TEST(IOHandlerStackProxy, ReadingTheProxyMakesAPrivateOneOfTheInstalledKind) {
  detail::TIdTransparentProxyFactory LSaved = detail::DefaultTransparentProxyFactory();
  // The factory is global to the process. The guard is set up before the change and restores the
  // old one even when an ASSERT leaves the test early, so later tests are not affected.
  TScopeGuard LRestore([&] { detail::SetDefaultTransparentProxyFactory(LSaved); });
  detail::SetDefaultTransparentProxyFactory([](TComponent* AOwner) -> TIdCustomTransparentProxy* {
    auto* LProxy = TComponent::Create<TRecordingProxy>(AOwner);
    LProxy->SetEnabled(false);
    return LProxy;
  });

  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  LServer.Start();
  THandlerPtr LHandler = NewHandler("127.0.0.1", LServer.Port());
  // Asking with TransparentProxyIfAny creates nothing, whereas GetTransparentProxy below makes the
  // proxy on first use and returns the same one afterwards.
  ASSERT_EQ(LHandler->TransparentProxyIfAny(), nullptr);
  auto* LProxy = dynamic_cast<TRecordingProxy*>(LHandler->GetTransparentProxy());
  ASSERT_NE(LProxy, nullptr);
  EXPECT_EQ(LProxy->GetOwner(), LHandler.get());
  EXPECT_EQ(LHandler->GetTransparentProxy(), LProxy);
  // Disabled by default: the connect goes straight to the handler's host.
  LHandler->Open();
  EXPECT_EQ(LHandler->GetBinding()->GetPeerPort(), LServer.Port());
  EXPECT_TRUE(LProxy->Calls().empty());
}

// ------------------------------------------------ connected and disconnect

// ----------------------------------------------------------------- deadline

// The deadline of the whole exchange ends every kind of wait, each of which
// has a time-out of its own far beyond it, and raises its own exception.
// Each case's peer stalls or drips (a byte every 300 ms, so that no single
// wait runs out) for longer than the deadline of 1 s.
TEST(IOHandlerStackDeadline, EveryWaitEndsAtTheDeadline) {
  const std::string LBig(64 << 20, 'x');
  const struct {
    const char* Name;
    std::function<void(TLoopbackServer&)> Script;
    std::function<void(TIdIOHandlerStack&)> Action;
  } LCases[] = {
      {"a read of bytes dripped",
       [](TLoopbackServer& S) {
         for (int i = 0; i < 10; ++i) S.Send("a").Sleep(300);
       },
       [](TIdIOHandlerStack& H) {
         TIdBytes LBytes;
         H.ReadBytes(LBytes, 10);
       }},
      {"a line dripped",
       [](TLoopbackServer& S) {
         for (int i = 0; i < 10; ++i) S.Send("a").Sleep(300);
       },
       [](TIdIOHandlerStack& H) { H.ReadLn(); }},
      {"a read from a silent peer", [](TLoopbackServer& S) { S.Sleep(3000); },
       [](TIdIOHandlerStack& H) { H.ReadByte(); }},
      {"a write to a peer that reads nothing", [](TLoopbackServer& S) { S.Sleep(3000); },
       [&LBig](TIdIOHandlerStack& H) { H.Write(LBig); }},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    TLoopbackServer LServer;
    C.Script(LServer);
    LServer.Start();
    THandlerPtr LHandler = NewHandler("127.0.0.1", LServer.Port());
    LHandler->SetReadTimeout(5000);
    LHandler->Open();
    const TClock::time_point LStart = TClock::now();
    LHandler->SetDeadline(Ticks64() + 1000);
    try {
      C.Action(*LHandler);
      ADD_FAILURE() << "no exception";
    } catch (const EIdDeadlinePassed& E) {
      EXPECT_EQ(E.Message(), "The deadline for the whole exchange has passed.");
    }
    const long LElapsed = ElapsedMs(LStart);
    EXPECT_GE(LElapsed, 950);
    EXPECT_LE(LElapsed, 2500);
  }
}

TEST(IOHandlerStackDeadline, AConnectEndsAtTheDeadlineOrDoesNotStartPastIt) {
  TUnansweredListener LListener;
  ASSERT_TRUE(LListener.Ready()) << "could not fill the accept queue";
  for (const int LConnectTimeout : {0, 5000}) {
    SCOPED_TRACE(LConnectTimeout);
    THandlerPtr LHandler = NewHandler("127.0.0.1", LListener.Port());
    LHandler->SetConnectTimeout(LConnectTimeout);
    const TClock::time_point LStart = TClock::now();
    LHandler->SetDeadline(Ticks64() + 500);
    EXPECT_THROW(LHandler->Open(), EIdDeadlinePassed);
    const long LElapsed = ElapsedMs(LStart);
    EXPECT_GE(LElapsed, 450);
    EXPECT_LE(LElapsed, 2000);
    EXPECT_FALSE(LHandler->BindingAllocated());
  }
  // A connect time-out shorter than the time left is still the connect's.
  THandlerPtr LShort = NewHandler("127.0.0.1", LListener.Port());
  LShort->SetConnectTimeout(300);
  LShort->SetDeadline(Ticks64() + 5000);
  EXPECT_THROW(LShort->Open(), EIdConnectTimeout);
  // Past the deadline nothing is connected at all.
  TLoopbackServer LServer;
  LServer.Start();
  THandlerPtr LLate = NewHandler("127.0.0.1", LServer.Port());
  LLate->SetDeadline(Ticks64() - 1);
  EXPECT_THROW(LLate->Open(), EIdDeadlinePassed);
  EXPECT_EQ(LServer.AcceptedCount(), 0);
}

TEST(IOHandlerStackDeadline, WithoutADeadlineTheWaitsKeepTheirOwnTimeOuts) {
  TLoopbackServer LServer;
  LServer.Sleep(1000);
  LServer.Start();
  THandlerPtr LHandler = NewHandler("127.0.0.1", LServer.Port());
  EXPECT_EQ(LHandler->GetDeadline(), 0u);
  LHandler->SetReadTimeout(200);
  LHandler->Open();
  EXPECT_THROW(LHandler->ReadByte(), EIdReadTimeout);
  // Nor does a deadline later than a wait's own time-out change it.
  LHandler->SetDeadline(Ticks64() + 60000);
  EXPECT_THROW(LHandler->ReadByte(), EIdReadTimeout);
}

TEST(IOHandlerStackConnected, StaysTrueWhileUnreadBytesRemainAfterThePeerClosed) {
  TLoopbackServer LServer;
  LServer.Send("abc").Close();
  LServer.Start();
  THandlerPtr LHandler = NewHandler("127.0.0.1", LServer.Port());
  LHandler->Open();
  // Waits until the server has sent its bytes and closed, so that both are under way before the
  // handler is asked.
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();

  int LStatusCount = 0;
  LHandler->OnStatus = [&](TObject*, TIdStatus AStatus, const std::string&) {
    EXPECT_EQ(AStatus, hsDisconnected);
    ++LStatusCount;
  };
  // The close is noticed (and the socket released) while the bytes wait.
  for (int i = 0; i < 50 && LHandler->BindingAllocated(); ++i) {
    EXPECT_TRUE(LHandler->Connected());
    if (LHandler->BindingAllocated()) ::usleep(10000);
  }
  EXPECT_FALSE(LHandler->BindingAllocated());
  EXPECT_TRUE(LHandler->GetClosedGracefully());
  EXPECT_TRUE(LHandler->Connected());
  // The disconnect is reported once, when the socket is released, and not again when the last
  // bytes are read or the close is raised.
  EXPECT_EQ(LStatusCount, 1);

  EXPECT_EQ(LHandler->ReadString(3), "abc");
  // The three bytes were the only reason to count as connected; with the buffer empty the answer
  // changes.
  EXPECT_FALSE(LHandler->Connected());
  try {
    LHandler->CheckForDisconnect(true, false);
    FAIL() << "no exception";
  } catch (const EIdConnClosedGracefully& E) {
    EXPECT_EQ(E.Message(), "Connection Closed Gracefully.");
  }
  EXPECT_EQ(LStatusCount, 1);
}

TEST(IOHandlerStackConnected, ResetByThePeerIsNotConnectedAndRaisesNothing) {
  TLoopbackServer LServer;
  LServer.Reset();
  LServer.Start();
  THandlerPtr LHandler = NewHandler("127.0.0.1", LServer.Port());
  LHandler->Open();
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  bool LConnected = true;
  for (int i = 0; i < 50 && LConnected; ++i) {
    // A reset makes the socket calls underneath fail, but Connected() has to turn that into false.
    // If it threw, LConnected would stay true and the loop would try again, up to 50 times.
    EXPECT_NO_THROW(LConnected = LHandler->Connected());
    if (LConnected) ::usleep(10000);
  }
  EXPECT_FALSE(LConnected);
}

TEST(IOHandlerStackLifetime, FreeingAConnectedHandlerClosesItsSocket) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  LServer.Start();
  THandlerPtr LHandler = NewHandler("127.0.0.1", LServer.Port());
  LHandler->Open();
  // The number is taken while the handler still exists, because the handle can no longer be asked
  // after reset().
  int LFd = LHandler->GetBinding()->GetHandle();
  ASSERT_GE(LFd, 0);
  LHandler.reset();
  // The peer sees the close, and the descriptor is gone from the process.
  EXPECT_TRUE(LServer.Wait(3000)) << LServer.Error();
  EXPECT_EQ(LServer.Received(), "");
  // Cleared first, so that the EBADF checked below can only come from fcntl.
  errno = 0;
  EXPECT_EQ(::fcntl(LFd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
