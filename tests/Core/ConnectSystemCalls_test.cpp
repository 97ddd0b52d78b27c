// A connect makes only the system calls that the client's settings ask for:
// no bind and no address reuse without a local binding, no address queries
// that nobody reads. A stack that counts the calls it is asked for stands in
// for GStack.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "IdIOHandlerStack.h"
#include "IdStackUnix.h"
#include "IdTCPClient.h"
#include "LoopbackServer.h"

namespace {

// Counts of the stack calls seen. Fields not named in an initialiser stay 0, so an expected value
// such as {.Connect = 1} also demands that none of the other calls is made.
struct TCalls {
  int Bind = 0;
  int SetOption = 0;
  int GetOption = 0;
  int SocketName = 0;
  int PeerName = 0;
  int Connect = 0;
  bool operator==(const TCalls&) const = default;
};

// Lets a failed EXPECT_EQ print the counts by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& AOut, const TCalls& A) {
  return AOut << "{bind " << A.Bind << ", setsockopt " << A.SetOption << ", getsockopt " << A.GetOption
              << ", getsockname " << A.SocketName << ", getpeername " << A.PeerName << ", connect "
              << A.Connect << "}";
}

// Global because the stack is built by a plain factory function and the test holds no pointer to
// it.
TCalls GCalls;

// Does the real work through TIdStackUnix and counts on the way. Each override counts before it
// forwards, so a call that raises is counted too.
class TCallCountingStack : public TIdStackUnix {
 public:
  void Bind(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
            TIdIPVersion AIPVersion) override {
    ++GCalls.Bind;
    TIdStackUnix::Bind(ASocket, AIP, APort, AIPVersion);
  }
  void Connect(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
               TIdIPVersion AIPVersion) override {
    ++GCalls.Connect;
    TIdStackUnix::Connect(ASocket, AIP, APort, AIPVersion);
  }
  void SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, int AOptVal) override {
    ++GCalls.SetOption;
    TIdStackUnix::SetSocketOption(ASocket, ALevel, AOptName, AOptVal);
  }
  void GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, int& VOptVal) override {
    ++GCalls.GetOption;
    TIdStackUnix::GetSocketOption(ASocket, ALevel, AOptName, VOptVal);
  }
  void GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                     TIdIPVersion& VIPVersion) override {
    ++GCalls.SocketName;
    TIdStackUnix::GetSocketName(ASocket, VIP, VPort, VIPVersion);
  }
  void GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                   TIdIPVersion& VIPVersion) override {
    ++GCalls.PeerName;
    TIdStackUnix::GetPeerName(ASocket, VIP, VPort, VIPVersion);
  }
};

TIdStack* MakeCallCountingStack() {
  return new TCallCountingStack();
}

class ConnectSystemCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replacement factory is of use only if no stack exists yet; one left by an earlier test
    // would count nothing.
    ASSERT_EQ(GStack, nullptr) << "a stack user was left behind";
    TIdStack::SetStackClass(&MakeCallCountingStack);
  }
  // Puts the Unix stack's factory back, so that later tests in the same program run without the
  // counting.
  void TearDown() override { TIdStack::SetStackClass(&detail::CreateStackUnix); }
};

TEST_F(ConnectSystemCalls, OnlyTheCallsTheSettingsAskFor) {
  // Each case gets a server and a client of its own, so no setting carries over to the next.
  const struct {
    const char* Name;
    std::function<void(TIdTCPClient&)> Settings;
    TCalls Expected;
  } LCases[] = {
      {"no local binding", [](TIdTCPClient&) {}, {.Connect = 1}},
      {"a local address",
       [](TIdTCPClient& C) { C.SetBoundIP("127.0.0.1"); },
       {.Bind = 1, .SetOption = 1, .Connect = 1}},
      {"address reuse asked for, nothing to bind",
       [](TIdTCPClient& C) { C.SetReuseSocket(rsTrue); },
       {.Connect = 1}},
      {"a local port range",
       [](TIdTCPClient& C) {
         C.SetBoundPortMin(41000);
         C.SetBoundPortMax(41999);
       },
       {.Bind = 1, .SetOption = 1, .Connect = 1}},
      {"Nagle off", [](TIdTCPClient& C) { C.SetUseNagle(false); }, {.SetOption = 1, .Connect = 1}},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.ReceiveToEnd();
    TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
    LClient->SetHost("127.0.0.1");
    // Start supplies the port, so the server has to be started before the client can connect.
    LClient->SetPort(LServer.Start());
    LCase.Settings(*LClient);
    // Reset after the setup and right before Connect, so that only calls from here on count.
    GCalls = TCalls();
    LClient->Connect();
    // A port range may need more than one try when a port is taken.
    TCalls LSeen = GCalls;
    // Only the copy is capped, and only where a bind is expected: three tries pass as one, but a
    // bind in a case that expects none still fails.
    if (LSeen.Bind > 1 && LCase.Expected.Bind == 1) LSeen.Bind = 1;
    EXPECT_EQ(LSeen, LCase.Expected);

    // The local address is asked for once, when it is read; the peer is the
    // one connected to.
    TIdSocketHandle* LBinding = LClient->GetSocket()->GetBinding();
    // The comparison above wanted no getsockname during Connect. GCalls has not been reset since,
    // so the count of 1 below comes from these reads, and asking for port and address together
    // costs one query.
    EXPECT_NE(LBinding->GetPort(), 0);
    EXPECT_EQ(LBinding->GetIP(), "127.0.0.1");
    EXPECT_EQ(LBinding->GetPeerPort(), LServer.Port());
    EXPECT_EQ(GCalls.SocketName, 1);
    // The peer port was compared just above, so this shows that it was known without a getpeername
    // call.
    EXPECT_EQ(GCalls.PeerName, 0);
    LClient->Disconnect();
    EXPECT_EQ(GCalls.SocketName, 1) << "read once, not again at the close";
    // Waits only after the disconnect, because the server was told to receive until the end of the
    // stream.
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

}  // namespace
