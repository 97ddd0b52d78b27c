// Finding Tor where its addresses are not set, against listeners of the
// test's own on loopback: the candidates in their order, the first that
// accepts, the bound on a silent one, a set address used as it is, and the
// messages that name every address tried.
#include "TorDiscovery.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "LoopbackServer.h"
#include "MessageOf.h"
#include "ReturnsWithin.h"

namespace {

using namespace std::chrono_literals;

TTorAddress Tcp(std::uint16_t APort) {
  TTorAddress LAddress;
  LAddress.Host = "127.0.0.1";
  LAddress.Port = APort;
  return LAddress;
}

TTorAddress Socket(const std::string& APath) {
  TTorAddress LAddress;
  LAddress.SocketPath = APath;
  return LAddress;
}

// A listener on 127.0.0.1 that never accepts; ConnectsQueued() connections
// are made to fill its backlog, after which the kernel drops new SYNs, so a
// connect to it stays silent, as one to a filtered port does.
class TSilentListener {
 public:
  TSilentListener() {
    FListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in LAddress{};
    LAddress.sin_family = AF_INET;
    LAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t LLength = sizeof(LAddress);
    if (FListener < 0 || bind(FListener, reinterpret_cast<sockaddr*>(&LAddress), sizeof(LAddress)) != 0 ||
        listen(FListener, 0) != 0 ||
        getsockname(FListener, reinterpret_cast<sockaddr*>(&LAddress), &LLength) != 0)
      return;
    FPort = ntohs(LAddress.sin_port);
    // A backlog of 0 still takes one connection (and the kernel may take
    // one more); these fill it.
    for (int i = 0; i < 3; ++i) {
      const int LClient = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(LClient, reinterpret_cast<sockaddr*>(&LAddress), sizeof(LAddress));
      FClients.push_back(LClient);
    }
    // The last ones' handshakes settle or stay pending; either way a new
    // connect now gets no answer.
    usleep(100000);
  }
  ~TSilentListener() {
    for (int LClient : FClients) close(LClient);
    if (FListener >= 0) close(FListener);
  }
  std::uint16_t Port() const { return FPort; }

 private:
  int FListener = -1;
  std::uint16_t FPort = 0;
  std::vector<int> FClients;
};

const std::string KControlFix =
    " Is Tor running? Debian's tor listens on unix:/run/tor/control; Tor Browser on 127.0.0.1:9151. Set "
    "TorControlAddress to choose.";
const std::string KSocksFix =
    " Is Tor running? Debian's tor listens on 127.0.0.1:9050; Tor Browser on 127.0.0.1:9150. Set "
    "TorSocksAddress to choose.";

std::string FailureOf(const std::function<void()>& ACall) {
  return MessageOf(ACall, "(no exception)");
}

}  // namespace

// Neither setting set: the candidates in their order, the first that
// accepts wins and is reported; nothing accepting names each one and why.
TEST(TorDiscovery, TheFirstCandidateThatAcceptsIsUsed) {
  testsupport::TCliEnvironment LEnvironment;
  TLoopbackServer LFirst, LSecond;
  LFirst.ReceiveToEnd();
  LSecond.ReceiveToEnd();
  const std::uint16_t LFirstPort = LFirst.Start(), LSecondPort = LSecond.Start();
  const std::uint16_t LRefused = TLoopbackServer::UnusedPort();
  const std::string LMissing = "/nonexistent-exitwatch/control";
  struct TCase {
    const char* Name;
    std::vector<TTorAddress> Candidates;
    std::string Found;
  };
  const TCase LCases[] = {
      {"missing socket, refused, then one that accepts",
       {Socket(LMissing), Tcp(LRefused), Tcp(LFirstPort)},
       "127.0.0.1:" + std::to_string(LFirstPort)},
      {"the first of two that accept",
       {Tcp(LSecondPort), Tcp(LFirstPort)},
       "127.0.0.1:" + std::to_string(LSecondPort)},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TTorDiscovery LDiscovery({LCase.Candidates, {}});
    const std::unique_ptr<TTorController> LTor = LDiscovery.ConnectControl();
    ASSERT_TRUE(LTor);
    EXPECT_EQ(LCase.Found, LTor->Address().Text());
    EXPECT_EQ(LCase.Found, LDiscovery.FoundControl());
  }

  TTorDiscovery LNone({{Socket(LMissing), Tcp(LRefused)}, {Tcp(LRefused), Tcp(LRefused)}});
  EXPECT_EQ("Cannot connect to Tor's control port at unix:" + LMissing +
                " (No such file or directory) or 127.0.0.1:" + std::to_string(LRefused) +
                " (Connection refused)." + KControlFix,
            FailureOf([&] { LNone.ConnectControl(); }));
  EXPECT_EQ("", LNone.FoundControl());
  const std::string LRefusedText = "127.0.0.1:" + std::to_string(LRefused) + " (Connection refused)";
  EXPECT_EQ("Cannot connect to Tor's SOCKS port at " + LRefusedText + " or " + LRefusedText + "." + KSocksFix,
            FailureOf([&] { LNone.SocksAddress(nullptr); }));

  // The SOCKS candidates are only connected to, and the first that accepts
  // is taken.
  TTorDiscovery LSocks({{}, {Tcp(LRefused), Tcp(LFirstPort)}});
  EXPECT_EQ("127.0.0.1:" + std::to_string(LFirstPort), LSocks.SocksAddress(nullptr).Text());
  EXPECT_EQ("127.0.0.1:" + std::to_string(LFirstPort), LSocks.FoundSocks());
}

// A set address is used as it is: a candidate that would accept is not
// tried, and the failure names the set address and the fix.
TEST(TorDiscovery, ASetAddressIsNeverReplaced) {
  testsupport::TCliEnvironment LEnvironment;
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  const std::uint16_t LListening = LServer.Start();
  const std::uint16_t LRefused = TLoopbackServer::UnusedPort();
  LEnvironment.ControlPort(LRefused);
  LEnvironment.SocksPort(LRefused);
  TTorDiscovery LDiscovery({{Tcp(LListening)}, {Tcp(LListening)}});
  EXPECT_EQ(testsupport::ControlRefused(LRefused), FailureOf([&] { LDiscovery.ConnectControl(); }));
  EXPECT_EQ("127.0.0.1:" + std::to_string(LRefused), LDiscovery.SocksAddress(nullptr).Text());
  EXPECT_EQ("", LDiscovery.FoundControl());
  EXPECT_EQ("", LDiscovery.FoundSocks());
  // Set but empty is set too, and refused as a setting.
  LEnvironment.Set("EXITWATCH_TOR_CONTROL_ADDRESS", "");
  EXPECT_THROW(LDiscovery.ConnectControl(), ESettingsError);
  EXPECT_EQ(0, LServer.AcceptedCount());
}

// A candidate that keeps silent costs the search's bound, not the system's
// minutes, and the next one is still tried.
TEST(TorDiscovery, ASilentCandidateIsGivenUpWithinTheBound) {
  testsupport::TCliEnvironment LEnvironment;
  TSilentListener LSilent;
  ASSERT_NE(0, LSilent.Port());
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  const std::uint16_t LListening = LServer.Start();
  std::string LFound, LFailure;
  const auto LStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReturnsWithin(5s, [&] {
    TTorDiscovery LDiscovery({{Tcp(LSilent.Port()), Tcp(LListening)}, {}}, 300);
    LFound = LDiscovery.ConnectControl()->Address().Text();
    TTorDiscovery LNothing({{Tcp(LSilent.Port())}, {}}, 300);
    LFailure = FailureOf([&] { LNothing.ConnectControl(); });
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - LStart, 3s);
  EXPECT_EQ("127.0.0.1:" + std::to_string(LListening), LFound);
  EXPECT_EQ("Cannot connect to Tor's control port at 127.0.0.1:" + std::to_string(LSilent.Port()) +
                " (no answer within 300 ms)." + KControlFix,
            LFailure);
}

TEST(TorDiscovery, TheSocksListenerOfTorsAnswer) {
  struct TCase {
    const char* Answer;
    std::optional<std::string> Address;
  };
  const TCase LCases[] = {
      {"\"127.0.0.1:9050\"", "127.0.0.1:9050"},
      // A Unix SOCKS socket is skipped: the check speaks TCP.
      {"\"unix:/run/tor/socks\" \"127.0.0.1:9050\"", "127.0.0.1:9050"},
      {"\"unix:/run/tor/socks\"", std::nullopt},
      {"\"[::1]:9150\"", "[::1]:9150"},
      // Every interface answers on loopback.
      {"\"0.0.0.0:9050\"", "127.0.0.1:9050"},
      {"\"[::]:9050\"", "[::1]:9050"},
      {"", std::nullopt},
      {"\"no port\" \"127.0.0.1:99999\" \"127.0.0.2:9052\"", "127.0.0.2:9052"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Answer);
    const std::optional<TTorAddress> LAddress = detail::FirstTcpSocksListener(LCase.Answer);
    ASSERT_EQ(LCase.Address.has_value(), LAddress.has_value());
    if (LAddress) {
      EXPECT_EQ(*LCase.Address, LAddress->Text());
    }
  }
}

TEST(TorDiscovery, TheBootstrapPhaseOfTorsAnswer) {
  struct TCase {
    const char* Answer;
    int Progress;  // -1: none
    const char* Summary;
  };
  const TCase LCases[] = {
      {"NOTICE BOOTSTRAP PROGRESS=0 TAG=starting SUMMARY=\"Starting\"", 0, "Starting"},
      {"NOTICE BOOTSTRAP PROGRESS=5 TAG=conn SUMMARY=\"Connecting to a relay\"", 5, "Connecting to a relay"},
      {"NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"", 100, "Done"},
      {"WARN BOOTSTRAP PROGRESS=10 TAG=conn_done", 10, "conn_done"},
      // What a hostile peer sends is cut and made harmless.
      {"NOTICE BOOTSTRAP PROGRESS=1 SUMMARY=\"a\\r\\nb\"", 1, "a??b"},
      {"NOTICE BOOTSTRAP TAG=starting", -1, ""},
      {"NOTICE BOOTSTRAP PROGRESS=101", -1, ""},
      {"NOTICE BOOTSTRAP PROGRESS=-1", -1, ""},
      {"", -1, ""},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Answer);
    const std::optional<detail::TTorBootstrap> LPhase = detail::ParseBootstrapPhase(LCase.Answer);
    ASSERT_EQ(LCase.Progress >= 0, LPhase.has_value());
    if (!LPhase) continue;
    EXPECT_EQ(LCase.Progress, LPhase->Progress);
    EXPECT_EQ(LCase.Summary, LPhase->Summary);
  }
  const std::optional<detail::TTorBootstrap> LLong =
      detail::ParseBootstrapPhase("PROGRESS=3 SUMMARY=\"" + std::string(500, 'x') + "\"");
  ASSERT_TRUE(LLong);
  EXPECT_EQ(100u, LLong->Summary.size());
}
