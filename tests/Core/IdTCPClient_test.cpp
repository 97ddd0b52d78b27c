/*
 * Drives a TCP client component against a real server on the loopback address and checks what a
 * caller can observe: links, ownership, messages, event order and the bytes the peer got. A
 * typical test queues the server's steps, starts it to learn its port, connects a client to that
 * port and then compares both ends. Checks that depend on what the peer did wait for the server
 * first, because it works through its steps independently of the client. Servers are declared
 * before the clients that use them, so a client is destroyed first and its socket closes while the
 * server still exists.
 */
#include "IdTCPClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "IdException.h"
#include "IdExceptionCore.h"
#include "IdIOHandlerStack.h"
#include "IdStack.h"
#include "LoopbackServer.h"

namespace {

using TClientPtr = TOwnedPtr<TIdTCPClient>;

// The default port 0 makes a client that Connect refuses, which suits tests that only link
// handlers or set a port later. The caller owns the result.
TClientPtr NewClient(const std::string& AHost = "127.0.0.1", std::uint16_t APort = 0) {
  TClientPtr LClient(TComponent::Create<TIdTCPClient>());
  LClient->SetHost(AHost);
  LClient->SetPort(APort);
  return LClient;
}

// Records the status texts and the disconnect event in one sequence.
struct TEventLog {
  std::vector<std::string> FEvents;
  // The callbacks hold a pointer to this log, so it must not be copied or moved after attaching.
  // In these tests the log dies before the client, which is harmless only because destroying a
  // client reports nothing; TCPClientLifetime checks that.
  void Attach(TIdTCPClient* AClient) {
    AClient->OnStatus = [this](TObject*, TIdStatus, const std::string& AText) { FEvents.push_back(AText); };
    AClient->OnDisconnected = [this](TObject*) { FEvents.push_back("OnDisconnected"); };
    AClient->OnConnected = [this](TObject*) { FEvents.push_back("OnConnected"); };
  }
};

// A protocol that says goodbye when it disconnects.
class TGoodbyeClient : public TIdTCPClient {
 public:
  // WriteLn ends the line with CR LF, so the peer receives "BYE\r\n". It needs an open handler to
  // write to.
  void DisconnectNotifyPeer() override { GetIOHandler()->WriteLn("BYE"); }
};

// ------------------------------------------------------------------ checks

TEST(TCPClientConnect, RefusesToStartWithoutHostOrPortOrWhenConnected) {
  TLoopbackServer LServer;
  // The server's steps are queued before Start, which returns the port to connect to. This step
  // lasts until the client closes its end, so the connection stays up for the whole test.
  LServer.ReceiveToEnd();
  std::uint16_t LPort = LServer.Start();
  TClientPtr LConnected = NewClient("127.0.0.1", LPort);
  LConnected->Connect();

  struct TCase {
    const char* Name;
    TIdTCPClient* Client;
    std::function<void()> Call;
    const char* Message;
  };
  // Each client lacks exactly one setting, so the message tells which check refused it. Port 80 is
  // never contacted, since the missing host stops Connect first.
  TClientPtr LNoHost = NewClient("", 80);
  TClientPtr LNoPort = NewClient("127.0.0.1", 0);
  const TCase LCases[] = {
      {"connected", LConnected.get(), [&] { LConnected->Connect(); }, "Already connected."},
      {"no host", LNoHost.get(), [&] { LNoHost->Connect(); }, "A Host is required"},
      {"no port", LNoPort.get(), [&] { LNoPort->Connect(); }, "A Port is required"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    // Null for the two clients that have not connected, and the live handler for the connected
    // one. Comparing it afterwards shows that a refusal neither makes a handler nor replaces one.
    TIdIOHandler* LBefore = LCase.Client->GetIOHandler();
    try {
      LCase.Call();
      ADD_FAILURE() << "no exception";
    } catch (const EIdException& E) {
      EXPECT_EQ(E.Message(), LCase.Message);
    }
    // Refused before anything was made or touched.
    EXPECT_EQ(LCase.Client->GetIOHandler(), LBefore);
  }
  // The loop catches the common base class to compare texts; these repeated calls pin the exact
  // exception types and show that a second attempt is refused like the first.
  EXPECT_THROW(LNoHost->Connect(), EIdHostRequired);
  EXPECT_THROW(LNoPort->Connect(), EIdPortRequired);
  EXPECT_THROW(LConnected->Connect(), EIdAlreadyConnected);
  // The refused second Connect must leave the existing connection working.
  EXPECT_TRUE(LConnected->Connected());
}

// ---------------------------------------------------------- handler owning

TEST(TCPClientHandler, OwnHandlerIsMadeOnConnectAndFreedAfterARefusal) {
  // Nothing listens on this port, so the loopback connect is refused at once instead of running
  // into a time-out.
  TClientPtr LClient = NewClient("127.0.0.1", TLoopbackServer::UnusedPort());
  ASSERT_EQ(LClient->GetIOHandler(), nullptr);
  // The client's status handler is given to the handler it makes, so the
  // connect report shows which handler was connecting.
  bool LOwnStackHandler = false;
  // The handler exists only while Connect runs, because the refusal frees it again. Its owner and
  // the managed flag therefore have to be sampled inside this callback.
  LClient->OnStatus = [&](TObject* ASender, TIdStatus AStatus, const std::string&) {
    if (AStatus != hsConnecting) return;
    auto* LHandler = dynamic_cast<TIdIOHandlerStack*>(ASender);
    LOwnStackHandler = LHandler && LHandler == LClient->GetIOHandler() &&
                       LHandler->GetOwner() == LClient.get() && LClient->GetManagedIOHandler();
  };
  try {
    LClient->Connect();
    FAIL() << "no exception";
  } catch (const EIdSocketError& E) {
    // 111 is the Linux error number for a refused connection, so this expectation is tied to that
    // platform.
    EXPECT_EQ(E.GetLastError(), 111);
    EXPECT_EQ(E.Message(), "Socket Error # 111\r\nConnection refused.");
  }
  EXPECT_TRUE(LOwnStackHandler);
  // The link, the socket view, the managed flag and the owned component list must all be reset
  // together; a leftover in one of them would mean a dangling pointer or a leaked handler.
  EXPECT_EQ(LClient->GetIOHandler(), nullptr);
  EXPECT_EQ(LClient->GetSocket(), nullptr);
  EXPECT_FALSE(LClient->GetManagedIOHandler());
  EXPECT_EQ(LClient->ComponentCount(), 0);
}

TEST(TCPClientHandler, OwnHandlerIsAStackHandlerOwnedByTheClient) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  TClientPtr LClient = NewClient("127.0.0.1", LServer.Start());
  LClient->Connect();
  auto* LHandler = dynamic_cast<TIdIOHandlerStack*>(LClient->GetIOHandler());
  ASSERT_NE(LHandler, nullptr);
  EXPECT_EQ(LHandler->GetOwner(), LClient.get());
  // GetSocket gives the same object as GetIOHandler, seen as a stack handler, not a second one.
  EXPECT_EQ(LClient->GetSocket(), LHandler);
  EXPECT_TRUE(LClient->GetManagedIOHandler());
  EXPECT_EQ(LHandler->GetWorkTarget(), LClient.get());
  // It stays for the next Connect after a Disconnect.
  LClient->Disconnect();
  EXPECT_EQ(LClient->GetIOHandler(), LHandler);
}

TEST(TCPClientHandler, CallersHandlerSurvivesARefusalAndTheClient) {
  // Declared outside the inner block so that it outlives the client, and without an owner so that
  // only this pointer frees it.
  TOwnedPtr<TIdIOHandlerStack> LHandler(TComponent::Create<TIdIOHandlerStack>());
  {
    TClientPtr LClient = NewClient("127.0.0.1", TLoopbackServer::UnusedPort());
    LClient->SetIOHandler(LHandler.get());
    EXPECT_FALSE(LClient->GetManagedIOHandler());
    EXPECT_EQ(LHandler->GetWorkTarget(), LClient.get());
    // Same refusal as with a handler of the client's own, but here the client may only close the
    // handler, not free it.
    EXPECT_THROW(LClient->Connect(), EIdSocketError);
    // Closed, still linked.
    EXPECT_EQ(LClient->GetIOHandler(), LHandler.get());
    EXPECT_FALSE(LHandler->GetOpened());
    EXPECT_FALSE(LHandler->BindingAllocated());
  }
  // Destroying the client only detached it.
  EXPECT_EQ(LHandler->GetWorkTarget(), nullptr);
  EXPECT_EQ(LHandler->GetOwner(), nullptr);

  // And it serves another client.
  TLoopbackServer LServer;
  LServer.Send("ok").ReceiveToEnd();
  TClientPtr LNext = NewClient("127.0.0.1", LServer.Start());
  LNext->SetIOHandler(LHandler.get());
  LNext->Connect();
  // Reads exactly the two bytes sent, proving that the handler carries data again after a failed
  // connect and the loss of its first client.
  EXPECT_EQ(LHandler->ReadString(2), "ok");
}

TEST(TCPClientHandler, FreeingTheLinkedHandlerClearsTheLink) {
  TClientPtr LClient = NewClient();
  TIdIOHandlerStack* LHandler = TComponent::Create<TIdIOHandlerStack>();
  LClient->SetIOHandler(LHandler);
  ASSERT_EQ(LClient->GetSocket(), LHandler);
  // Frees the handler behind the client's back. The client must drop both views of it, or the
  // Connected call below would use freed memory.
  FreeObject(LHandler);
  EXPECT_EQ(LClient->GetIOHandler(), nullptr);
  EXPECT_EQ(LClient->GetSocket(), nullptr);
  EXPECT_FALSE(LClient->Connected());
}

TEST(TCPClientHandler, ReplacingAManagedHandlerFreesIt) {
  TClientPtr LClient = NewClient();
  // Makes a managed handler without connecting, so the replacement can be tested with no server.
  LClient->CreateIOHandler();
  TIdIOHandler* LManaged = LClient->GetIOHandler();
  ASSERT_NE(dynamic_cast<TIdIOHandlerStack*>(LManaged), nullptr);
  ASSERT_TRUE(LClient->GetManagedIOHandler());
  bool LFreed = false;
  // The client is told of the free through the link's free notification;
  // observe the free through a second partner.
  struct TWatcher : TComponent {
    TComponent* FWatched = nullptr;
    bool* FFreed = nullptr;
    void Notification(TComponent* AComponent, TOperation AOperation) override {
      // Compares addresses only; the watched object is being destroyed and must not be used here.
      if (AOperation == opRemove && AComponent == FWatched) *FFreed = true;
      TComponent::Notification(AComponent, AOperation);
    }
  } LWatcher;
  LWatcher.FWatched = LManaged;
  LWatcher.FFreed = &LFreed;
  LManaged->FreeNotification(&LWatcher);

  // Destroyed before the client while still linked, so the client's link has to be cleared by the
  // handler's free notification at the end of this test.
  TOwnedPtr<TIdIOHandlerStack> LCallers(TComponent::Create<TIdIOHandlerStack>());
  LClient->SetIOHandler(LCallers.get());
  // The old handler must be gone by the time SetIOHandler returns, not merely when the client is
  // destroyed.
  EXPECT_TRUE(LFreed);
  EXPECT_FALSE(LClient->GetManagedIOHandler());
  EXPECT_EQ(LClient->GetIOHandler(), LCallers.get());
}

// ---------------------------------------------------------------- settings

TEST(TCPClientSettings, AreCopiedIntoTheHandlerWhenLinkedSetAndConnecting) {
  TClientPtr LClient = NewClient("host.example", 8080);
  LClient->SetConnectTimeout(1234);
  LClient->SetReadTimeout(5678);
  LClient->SetBoundIP("127.0.0.1");
  LClient->SetBoundPortMin(40000);
  LClient->SetBoundPortMax(40010);
  LClient->SetUseNagle(false);
  LClient->SetReuseSocket(rsFalse);
  int LBinds = 0;
  // Counts the calls, so the end of the test can show that the handler runs this very function and
  // not just some callback.
  LClient->SetOnBeforeBind([&](TObject*) { ++LBinds; });

  TOwnedPtr<TIdIOHandlerStack> LHandler(TComponent::Create<TIdIOHandlerStack>());
  LClient->SetIOHandler(LHandler.get());
  EXPECT_EQ(LHandler->GetHost(), "host.example");
  EXPECT_EQ(LHandler->GetPort(), 8080);
  EXPECT_EQ(LHandler->GetConnectTimeout(), 1234);
  EXPECT_EQ(LHandler->GetReadTimeout(), 5678);
  EXPECT_EQ(LHandler->GetBoundIP(), "127.0.0.1");
  EXPECT_EQ(LHandler->GetBoundPortMin(), 40000);
  EXPECT_EQ(LHandler->GetBoundPortMax(), 40010);
  EXPECT_FALSE(LHandler->GetUseNagle());
  EXPECT_EQ(LHandler->GetReuseSocket(), rsFalse);
  ASSERT_TRUE(static_cast<bool>(LHandler->OnBeforeBind));

  // Setters pass the value on; reads of the read time-out, the reuse policy
  // and Nagle come from the handler.
  LClient->SetHost("other.example");
  LClient->SetPort(81);
  EXPECT_EQ(LHandler->GetHost(), "other.example");
  EXPECT_EQ(LHandler->GetPort(), 81);
  // Changes the handler behind the client: reading gives 42, yet the client still keeps its own
  // 5678. The Connect below writes 5678 back, and Nagle goes from true to false in the same way.
  LHandler->SetReadTimeout(42);
  EXPECT_EQ(LClient->GetReadTimeout(), 42);
  LHandler->SetUseNagle(true);
  EXPECT_TRUE(LClient->GetUseNagle());

  // Connect passes the client's settings again, over whatever the handler
  // holds by then.
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  LClient->SetHost("127.0.0.1");
  LClient->SetPort(LServer.Start());
  LClient->SetConnectTimeout(0);
  // Clears the range 40000 to 40010 so the real connect is not confined to those local ports.
  LClient->SetBoundPortMin(0);
  LClient->SetBoundPortMax(0);
  // Names under "invalid" are reserved and do not resolve, so Connect can succeed only if the
  // client's host is written over this one.
  LHandler->SetHost("elsewhere.invalid");
  LClient->Connect();
  EXPECT_EQ(LHandler->GetHost(), "127.0.0.1");
  EXPECT_EQ(LHandler->GetReadTimeout(), 5678);
  EXPECT_FALSE(LHandler->GetUseNagle());
  // Checks the binding as well, since a setting that stops at the handler would have no effect on
  // the socket.
  EXPECT_FALSE(LHandler->GetBinding()->GetUseNagle());
  EXPECT_EQ(LHandler->GetBinding()->GetIP(), "127.0.0.1");
  EXPECT_EQ(LBinds, 1);
}

// --------------------------------------------------------------- disconnect

TEST(TCPClientDisconnect, SendsNothingDropsUnreadInputAndReportsInOrder) {
  TLoopbackServer LServer;
  // Two connections in one script: the first gets "unread" and is read to its end, then Accept
  // takes the reconnect made later in this test.
  LServer.Send("unread").ReceiveToEnd().Accept().ReceiveToEnd();
  TClientPtr LClient = NewClient("127.0.0.1", LServer.Start());
  TEventLog LLog;
  LLog.Attach(LClient.get());
  LClient->Connect();
  // Let the peer's bytes arrive before disconnecting.
  ASSERT_TRUE(LServer.WaitForStep(1));
  ASSERT_TRUE(LClient->GetIOHandler()->CheckForDataOnSource(2000));
  // Drops the three connect events so the comparison covers the disconnect alone.
  LLog.FEvents.clear();
  LClient->Disconnect();
  // OnDisconnected comes between the two status texts, so a callback that waits for
  // "Disconnected." runs after it.
  const std::vector<std::string> LExpected = {"Disconnecting.", "OnDisconnected", "Disconnected."};
  EXPECT_EQ(LLog.FEvents, LExpected);
  EXPECT_FALSE(LClient->Connected());
  EXPECT_TRUE(LClient->GetIOHandler()->InputBufferIsEmpty());

  // The client can connect again at once.
  LClient->Connect();
  EXPECT_TRUE(LClient->Connected());
  LClient->Disconnect();
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  // Checked after both connections have ended, so it covers each of them: a plain client sends
  // nothing on leaving.
  EXPECT_EQ(LServer.Received(), "");
}

TEST(TCPClientDisconnect, DoesNothingWithoutAnOpenHandlerAndToleratesAPeerThatLeft) {
  TClientPtr LNever = NewClient();
  TEventLog LLog;
  LLog.Attach(LNever.get());
  EXPECT_NO_THROW(LNever->Disconnect());
  EXPECT_TRUE(LLog.FEvents.empty());

  TLoopbackServer LServer;
  LServer.Close();
  TClientPtr LClient = NewClient("127.0.0.1", LServer.Start());
  LClient->Connect();
  // Makes sure the peer has already closed; otherwise Disconnect might run first and the test
  // would cover an ordinary disconnect.
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_NO_THROW(LClient->Disconnect());
  EXPECT_FALSE(LClient->GetIOHandler()->GetOpened());
  EXPECT_FALSE(LClient->Connected());
}

TEST(TCPClientDisconnect, GoodbyeIsSentOnlyWhenAskedAndAFailingOneIsSwallowed) {
  struct TCase {
    const char* Name;
    bool NotifyPeer;
    const char* Received;
  };
  // With true the override writes its line, received as "BYE\r\n"; with false it is skipped and
  // the server sees nothing but the close.
  const TCase LCases[] = {{"notify", true, "BYE\r\n"}, {"no notify", false, ""}};
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.ReceiveToEnd();
    TOwnedPtr<TGoodbyeClient> LClient(TComponent::Create<TGoodbyeClient>());
    LClient->SetHost("127.0.0.1");
    LClient->SetPort(LServer.Start());
    LClient->Connect();
    LClient->Disconnect(LCase.NotifyPeer);
    // The server must finish reading before its received text is compared, or the goodbye could
    // still be under way.
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(LServer.Received(), LCase.Received);
  }

  // The goodbye meets a reset connection: its error is swallowed and the
  // handler is still closed.
  TLoopbackServer LServer;
  LServer.Reset();
  TOwnedPtr<TGoodbyeClient> LClient(TComponent::Create<TGoodbyeClient>());
  LClient->SetHost("127.0.0.1");
  LClient->SetPort(LServer.Start());
  LClient->Connect();
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_NO_THROW(LClient->Disconnect());
  EXPECT_FALSE(LClient->GetIOHandler()->GetOpened());
}

TEST(TCPClientIntercept, IsPassedToTheHandlerToldOfTheConnectAndMustNotConflict) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  TClientPtr LClient = NewClient("127.0.0.1", LServer.Start());
  TOwnedPtr<TIdConnectionIntercept> LIntercept(TComponent::Create<TIdConnectionIntercept>());
  std::vector<std::string> LEvents;
  // The connection is compared with the client, not with its handler, because the intercept must
  // be told which client it serves.
  LIntercept->OnConnect = [&](TIdConnectionIntercept* ASender) {
    LEvents.push_back(ASender->GetConnection() == LClient.get() ? "connect by client" : "connect");
  };
  LIntercept->OnDisconnect = [&](TIdConnectionIntercept*) { LEvents.push_back("disconnect"); };
  LClient->SetIntercept(LIntercept.get());
  LClient->Connect();
  EXPECT_EQ(LClient->GetIOHandler()->GetIntercept(), LIntercept.get());
  LClient->Disconnect();
  const std::vector<std::string> LExpected = {"connect by client", "disconnect"};
  EXPECT_EQ(LEvents, LExpected);

  // A handler that brings another intercept is refused, and so is another
  // intercept for the handler already linked.
  TOwnedPtr<TIdConnectionIntercept> LOther(TComponent::Create<TIdConnectionIntercept>());
  TOwnedPtr<TIdIOHandlerStack> LHandler(TComponent::Create<TIdIOHandlerStack>());
  LHandler->SetIntercept(LOther.get());
  // Kept so the check after the refusal can show that the old link was left alone.
  TIdIOHandler* LLinked = LClient->GetIOHandler();
  try {
    LClient->SetIOHandler(LHandler.get());
    ADD_FAILURE() << "no exception";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message(), "The IOHandler already has a different Intercept assigned");
  }
  EXPECT_EQ(LClient->GetIOHandler(), LLinked);
  EXPECT_THROW(LClient->SetIntercept(LOther.get()), EIdException);
  EXPECT_EQ(LClient->GetIntercept(), LIntercept.get());

  // Freeing the intercept clears the connection's link.
  LClient->SetIOHandler(nullptr);
  LIntercept.reset();
  EXPECT_EQ(LClient->GetIntercept(), nullptr);
}

// ------------------------------------------------------------------ others

TEST(TCPClientConnectAndGetAll, ReturnsEverythingUntilThePeerClosesAndDisconnects) {
  TLoopbackServer LServer;
  // The pause splits the reply into separate arrivals, so returning after the first read would
  // yield only "first ". The close is what marks the end of the data.
  LServer.Send("first ").Sleep(50).Send("second").Close();
  TClientPtr LClient = NewClient("127.0.0.1", LServer.Start());
  TEventLog LLog;
  LLog.Attach(LClient.get());
  EXPECT_EQ(LClient->ConnectAndGetAll(), "first second");
  EXPECT_FALSE(LClient->Connected());
  EXPECT_FALSE(LClient->GetIOHandler()->GetOpened());
  ASSERT_FALSE(LLog.FEvents.empty());
  // Only the first event is pinned here; the order of the full connect sequence has its own test.
  EXPECT_EQ(LLog.FEvents.front(), "Connecting to 127.0.0.1.");
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

TEST(TCPClientConnect, ReportsConnectedAndFiresOnConnected) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  TClientPtr LClient = NewClient("127.0.0.1", LServer.Start());
  TEventLog LLog;
  LLog.Attach(LClient.get());
  LClient->Connect();
  const std::vector<std::string> LExpected = {"Connecting to 127.0.0.1.", "Connected.", "OnConnected"};
  EXPECT_EQ(LLog.FEvents, LExpected);
}

TEST(TCPClientLifetime, DestructionClosesWithoutNotifyingOrReporting) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  std::uint16_t LPort = LServer.Start();
  std::vector<std::string> LEvents;
  {
    TOwnedPtr<TGoodbyeClient> LClient(TComponent::Create<TGoodbyeClient>());
    LClient->SetHost("127.0.0.1");
    LClient->SetPort(LPort);
    LClient->Connect();
    // Set after Connect so that the connect reports do not land in the list, which must stay
    // empty.
    LClient->OnStatus = [&](TObject*, TIdStatus, const std::string& AText) { LEvents.push_back(AText); };
    LClient->OnDisconnected = [&](TObject*) { LEvents.push_back("OnDisconnected"); };
    // The handler was made during Connect, before this callback existed, so it is given the
    // callback directly. Otherwise a status reported by the handler during destruction would go
    // unnoticed.
    LClient->GetIOHandler()->OnStatus = LClient->OnStatus;
  }
  // The server finishes only once the client's end is closed, so a successful wait shows that the
  // destructor closed the socket. The empty text then shows that no goodbye was sent.
  EXPECT_TRUE(LServer.Wait(3000)) << LServer.Error();
  EXPECT_EQ(LServer.Received(), "");
  EXPECT_TRUE(LEvents.empty());
}

// -------------------------------------------------------------------- ports

// A port above 65535 cut to 16 bits is another port: P + 65536 would reach
// the server listening on P. Every road refuses it before connecting.
TEST(TCPClientPort, APortBeyondSixteenBitsIsRefusedInsteadOfCut) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  const int LPort = LServer.Start();
  // With a server on 40000 this is 105536, whose low 16 bits are 40000 again. A cut value would
  // thus connect successfully, and the mistake would be hard to notice.
  const int LWrapped = LPort + 65536;
  const std::string LRefused = "Port " + std::to_string(LWrapped) + " is out of range (0 - 65535).";
  // An empty message marks a value that must be accepted; 65535 is the highest such port, and
  // 65536 the first one refused above it.
  const struct {
    const char* Name;
    std::function<void(TIdTCPClient&)> Call;
    std::string Message;
  } LCases[] = {
      {"Port 65535", [](TIdTCPClient& C) { C.SetPort(65535); }, ""},
      {"Port 65536", [](TIdTCPClient& C) { C.SetPort(65536); }, "Port 65536 is out of range (0 - 65535)."},
      {"Port 70000", [](TIdTCPClient& C) { C.SetPort(70000); }, "Port 70000 is out of range (0 - 65535)."},
      {"Port -1", [](TIdTCPClient& C) { C.SetPort(-1); }, "Port -1 is out of range (0 - 65535)."},
      {"Connect(host, port)", [&](TIdTCPClient& C) { C.Connect("127.0.0.1", LWrapped); }, LRefused},
      {"Destination",
       [&](TIdTCPClient& C) {
         // Here the port arrives as text behind the host. The call covers setting and connecting
         // together, so the refusal may come from either.
         C.SetDestination("127.0.0.1:" + std::to_string(LWrapped));
         C.Connect();
       },
       LRefused},
      {"the handler's Port",
       [&](TIdTCPClient& C) {
         // Bypasses the client's port and sets the handler's own, which has to be checked
         // separately.
         C.CreateIOHandler();
         C.GetIOHandler()->SetPort(LWrapped);
         C.GetIOHandler()->Open();
       },
       LRefused},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    // A fresh client with the server's valid port for each case, so a port changed by a refused
    // call would show up below.
    TClientPtr LClient = NewClient("127.0.0.1", static_cast<std::uint16_t>(LPort));
    std::string LMessage;
    try {
      // Only the range exception is caught, so another kind of error fails the test instead of
      // passing as a refusal. If nothing is thrown, the message stays empty.
      LCase.Call(*LClient);
    } catch (const EIdPortOutOfRange& E) {
      LMessage = E.Message();
    }
    EXPECT_EQ(LMessage, LCase.Message);
    if (LCase.Message.empty()) {
      EXPECT_EQ(LClient->GetPort(), 65535);
    } else {
      EXPECT_EQ(LClient->GetPort(), LPort) << "a refused port changes nothing";
      EXPECT_FALSE(LClient->Connected());
    }
  }
  // Nothing reached the server through a wrapped port.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(LServer.AcceptedCount(), 0);
}

}  // namespace
