// Our SOCKS client against a real Tor network on loopback (tests/peers/
// tornet.sh: three authorities, four exits, one client), started once for
// the whole program. A local service answers every stream with the address
// it came from, and each exit's streams come from the exit's own 127.0.0.x,
// so the tests see which exit carried a stream, compare it with Tor's own
// view of the circuit, and watch NEWNYM move new streams to another exit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IdExceptionCore.h"
#include "IdIOHandlerStack.h"
#include "IdSocks.h"
#include "IdStackUnix.h"
#include "IdTCPClient.h"
#include "NoLookups.h"
#include "Peers.h"
#include "ProcInfo.h"
#include "TestBytes.h"
#include "UseProxy.h"

using namespace std::chrono_literals;
using namespace peers;

namespace {

using TClock = std::chrono::steady_clock;

// How many NEWNYM rounds may pass before a new stream leaves through another
// exit. One NEWNYM changed the exit in about two cycles of three on such a
// network, so eight rounds in a row without a change would be a fault.
constexpr int MaxNewnymRounds = 8;
// Tor delays a NEWNYM that follows another within 10 s; the switch is
// announced when the delay ends.
constexpr auto NewnymSwitchBound = 20s;

// The countries the client's own GeoIP file gives the exits' addresses; a
// network shared with the app's testnet program has the same ones
// (tests/peers/testnet.geoip).
const std::vector<std::pair<std::string, std::string>> ExitCountries = {
    {"127.0.0.11", "de"}, {"127.0.0.12", "fr"}, {"127.0.0.13", "ch"}, {"127.0.0.14", "br"}};

// ---- the shared network ------------------------------------------------------

std::unique_ptr<TTorNetwork> GNetwork;
std::string GNetworkError;
std::string GGeoIPFile;
bool GNetworkTried = false;

// Starts the network on first use. A failed start is tried once: every
// later test fails at once with the same reason.
TTorNetwork* SharedNetwork() {
  if (!GNetworkTried) {
    GNetworkTried = true;
    try {
      GGeoIPFile = peers::WriteGeoIPFile(ExitCountries);
      TTorNetwork::TOptions LOptions;
      LOptions.ControlSocket = true;
      LOptions.GeoIPFile = GGeoIPFile;
      GNetwork = peers::StartOrJoinTorNetwork(LOptions);
      std::cout << "[ testnet  ] bootstrapped after " << GNetwork->BootstrapMs() << " ms, "
                << GNetwork->UsableExits() << " exits usable after " << GNetwork->ReadyMs() << " ms\n";
    } catch (const std::exception& E) {
      GNetworkError = E.what();
    }
  }
  return GNetwork.get();
}

class TNetworkEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    GNetwork.reset();
    if (!GGeoIPFile.empty()) std::remove(GGeoIPFile.c_str());
  }
};
testing::Environment* const GEnvironment = testing::AddGlobalTestEnvironment(new TNetworkEnvironment);

class TorNet : public testing::Test {
 protected:
  void SetUp() override {
    FNetwork = SharedNetwork();
    ASSERT_NE(FNetwork, nullptr) << GNetworkError;
  }
  TTorNetwork& Net() { return *FNetwork; }

 private:
  TTorNetwork* FNetwork = nullptr;
};

// ---- a control connection, line by line, every read bounded -----------------

class TControl {
 public:
  static TControl Tcp(uint16_t APort) {
    TControl LControl;
    LControl.FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_port = htons(APort);
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(LControl.FFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0) LControl.Close();
    return LControl;
  }
  static TControl Unix(const std::string& APath) {
    TControl LControl;
    LControl.FFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un LAddr{};
    LAddr.sun_family = AF_UNIX;
    if (APath.size() >= sizeof LAddr.sun_path) {
      LControl.Close();
      return LControl;
    }
    std::memcpy(LAddr.sun_path, APath.c_str(), APath.size() + 1);
    if (::connect(LControl.FFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0) LControl.Close();
    return LControl;
  }
  TControl(TControl&& AOther) noexcept : FFd(AOther.FFd), FBuffer(std::move(AOther.FBuffer)) {
    AOther.FFd = -1;
  }
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;
  ~TControl() { Close(); }

  bool Connected() const { return FFd >= 0; }

  void Send(const std::string& ALine) {
    const std::string LBytes = ALine + "\r\n";
    size_t LDone = 0;
    while (FFd >= 0 && LDone < LBytes.size()) {
      const ssize_t N = ::send(FFd, LBytes.data() + LDone, LBytes.size() - LDone, MSG_NOSIGNAL);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) return;
      LDone += static_cast<size_t>(N);
    }
  }

  // The next line without its CRLF; nothing on a time-out or a close.
  std::optional<std::string> ReadLine(std::chrono::milliseconds ATimeout) {
    const auto LDeadline = TClock::now() + ATimeout;
    for (;;) {
      const size_t LEnd = FBuffer.find("\r\n");
      if (LEnd != std::string::npos) {
        std::string LLine = FBuffer.substr(0, LEnd);
        FBuffer.erase(0, LEnd + 2);
        return LLine;
      }
      const auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - TClock::now());
      if (FFd < 0 || LLeft.count() <= 0) return std::nullopt;
      pollfd LPoll{FFd, POLLIN, 0};
      const int LReady = ::poll(&LPoll, 1, static_cast<int>(LLeft.count()));
      if (LReady < 0 && errno == EINTR) continue;
      if (LReady <= 0) continue;
      char LChunk[4096];
      const ssize_t N = ::recv(FFd, LChunk, sizeof LChunk, 0);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) return std::nullopt;
      FBuffer.append(LChunk, static_cast<size_t>(N));
    }
  }

  // Sends ALine and returns the whole reply, lines joined by "\n": up to the
  // line whose code is followed by a space, data blocks included. Empty when
  // the reply did not end within ATimeout.
  std::string Command(const std::string& ALine, std::chrono::milliseconds ATimeout = 10s) {
    Send(ALine);
    const auto LDeadline = TClock::now() + ATimeout;
    std::string LReply;
    bool LInData = false;
    for (;;) {
      const auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - TClock::now());
      std::optional<std::string> LLine = ReadLine(std::max(LLeft, 1ms));
      if (!LLine) return std::string();
      LReply += *LLine + "\n";
      if (LInData) {
        LInData = *LLine != ".";
      } else if (LLine->size() >= 4 && (*LLine)[3] == '+') {
        LInData = true;
      } else if (LLine->size() >= 4 && (*LLine)[3] == ' ') {
        return LReply;
      }
    }
  }

  // Reads lines until one satisfies APredicate; empty when none did within
  // ATimeout.
  template <class TPredicate>
  std::string WaitForLine(TPredicate APredicate, std::chrono::milliseconds ATimeout) {
    const auto LDeadline = TClock::now() + ATimeout;
    while (TClock::now() < LDeadline) {
      const auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - TClock::now());
      std::optional<std::string> LLine = ReadLine(std::max(LLeft, 1ms));
      if (!LLine) return std::string();
      if (APredicate(*LLine)) return *LLine;
    }
    return std::string();
  }

 private:
  TControl() = default;
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

  int FFd = -1;
  std::string FBuffer;
};

// A logged-in control connection to the network's client.
TControl LoggedIn(TTorNetwork& ANet) {
  TControl LControl = TControl::Tcp(ANet.ControlPort());
  EXPECT_TRUE(LControl.Connected()) << "control port " << ANet.ControlPort();
  EXPECT_EQ("250 OK\n", LControl.Command("AUTHENTICATE \"" + ANet.ControlPassword() + "\""));
  return LControl;
}

std::vector<std::string> Words(const std::string& ALine) {
  std::istringstream LIn(ALine);
  std::vector<std::string> LWords;
  std::string LWord;
  while (LIn >> LWord) LWords.push_back(LWord);
  return LWords;
}

// The lines of a reply that start with APrefix.
std::vector<std::string> LinesStartingWith(const std::string& AReply, const std::string& APrefix) {
  std::vector<std::string> LLines;
  std::istringstream LIn(AReply);
  std::string LLine;
  while (std::getline(LIn, LLine)) {
    if (LLine.rfind(APrefix, 0) == 0) LLines.push_back(LLine);
  }
  return LLines;
}

// ---- the local service at the far end of the streams -------------------------

// Answers each connection's first line with "from <address>", the address
// the connection came from, and records that address.
class TPeerAddressService {
 public:
  TPeerAddressService() {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t LLength = sizeof LAddr;
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
        ::listen(FListener, 16) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&LAddr), &LLength) != 0)
      return;
    FPort = ntohs(LAddr.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TPeerAddressService() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FListener >= 0) ::close(FListener);
  }
  uint16_t Port() const { return FPort; }
  std::vector<std::string> Peers() const {
    std::lock_guard<std::mutex> LLock(FLock);
    return FPeers;
  }

 private:
  bool WaitReadable(int AFd, std::chrono::milliseconds ATimeout) {
    const auto LDeadline = TClock::now() + ATimeout;
    while (!FStop && TClock::now() < LDeadline) {
      pollfd LPoll{AFd, POLLIN, 0};
      if (::poll(&LPoll, 1, 100) == 1) return true;
    }
    return false;
  }
  void Run() {
    while (!FStop) {
      if (!WaitReadable(FListener, 1s)) continue;
      sockaddr_in LPeer{};
      socklen_t LLength = sizeof LPeer;
      const int LConn = ::accept4(FListener, reinterpret_cast<sockaddr*>(&LPeer), &LLength, SOCK_CLOEXEC);
      if (LConn < 0) continue;
      char LText[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &LPeer.sin_addr, LText, sizeof LText);
      {
        std::lock_guard<std::mutex> LLock(FLock);
        FPeers.push_back(LText);
      }
      std::string LReceived;
      char LChunk[256];
      while (LReceived.find("\r\n") == std::string::npos && WaitReadable(LConn, 10s)) {
        const ssize_t N = ::recv(LConn, LChunk, sizeof LChunk, 0);
        if (N <= 0) break;
        LReceived.append(LChunk, static_cast<size_t>(N));
      }
      const std::string LAnswer = std::string("from ") + LText + "\r\n";
      ::send(LConn, LAnswer.data(), LAnswer.size(), MSG_NOSIGNAL);
      ::close(LConn);
    }
  }

  int FListener = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  mutable std::mutex FLock;
  std::vector<std::string> FPeers;
  std::thread FThread;
};

// ---- streams through the client, with our SOCKS client -----------------------

struct TTorStream {
  std::string Answer;      // the service's answer, "from <address>"
  uint16_t LocalPort = 0;  // our end of the SOCKS connection, as Tor saw it
  std::string Error;       // the library's message when the stream failed
};

// One stream through the client's SOCKS port to the service: a TIdTCPClient
// whose I/O handler has a SOCKS 5 transparent proxy.
TTorStream ThroughTor(const TTorNetwork& ANet, uint16_t AServicePort) {
  TNoLookups LNoLookups;
  TOwnedPtr<TIdSocksInfo> LSocks = UseProxy(ANet.SocksPort());
  LSocks->SetAuthentication(saNoAuthentication);
  TOwnedPtr<TIdIOHandlerStack> LHandler(TComponent::Create<TIdIOHandlerStack>());
  // Tor answers a stream it cannot attach only after its SOCKS time-out;
  // a stalled stream fails the test sooner.
  LHandler->SetReadTimeout(30000);
  LHandler->SetTransparentProxy(LSocks.get());
  TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
  LClient->SetIOHandler(LHandler.get());
  LClient->SetHost("127.0.0.1");
  LClient->SetPort(AServicePort);
  LClient->SetReadTimeout(30000);
  TTorStream LStream;
  try {
    LClient->Connect();
    LStream.LocalPort = LHandler->GetBinding()->GetPort();
    LClient->GetIOHandler()->WriteLn("which exit?");
    LStream.Answer = LClient->GetIOHandler()->ReadLn();
    LClient->Disconnect();
  } catch (const Exception& E) {
    LStream.Error = E.Message();
  }
  return LStream;
}

// The exit address in a service answer; empty when the answer is not one.
std::string AddressIn(const TTorStream& AStream) {
  return AStream.Answer.rfind("from ", 0) == 0 ? AStream.Answer.substr(5) : std::string();
}

// The address the consensus lists for AFingerprint (the r line's 7th field).
std::string ConsensusAddress(TControl& AControl, const std::string& AFingerprint) {
  const std::string LReply = AControl.Command("GETINFO ns/id/" + AFingerprint);
  for (const std::string& LLine : LinesStartingWith(LReply, "r ")) {
    const auto LWords = Words(LLine);
    if (LWords.size() >= 7) return LWords[6];
  }
  return std::string();
}

std::string ConsensusFlags(TControl& AControl, const std::string& AFingerprint) {
  const auto LLines = LinesStartingWith(AControl.Command("GETINFO ns/id/" + AFingerprint), "s ");
  return LLines.empty() ? std::string() : LLines.front() + " ";
}

// The circuit Tor attached AStream to, from the STREAM events on AEvents:
// the NEW event with our source port, then that stream's SUCCEEDED. Empty
// (and a test failure) when the events did not come.
std::string CircuitOfStream(TControl& AEvents, const TTorStream& AStream, uint16_t AServicePort) {
  const std::string LTarget = "127.0.0.1:" + std::to_string(AServicePort);
  const std::string LSource = "SOURCE_ADDR=127.0.0.1:" + std::to_string(AStream.LocalPort);
  const std::string LNew = AEvents.WaitForLine(
      [&](const std::string& L) {
        const auto W = Words(L);
        return W.size() > 5 && W[0] == "650" && W[1] == "STREAM" && W[3] == "NEW" && W[5] == LTarget &&
               std::find(W.begin(), W.end(), LSource) != W.end();
      },
      10s);
  if (LNew.empty()) {
    ADD_FAILURE() << "no STREAM NEW event with " << LSource;
    return std::string();
  }
  const std::string LStreamId = Words(LNew)[2];
  const std::string LSucceeded = AEvents.WaitForLine(
      [&](const std::string& L) {
        const auto W = Words(L);
        return W.size() > 4 && W[1] == "STREAM" && W[2] == LStreamId && W[3] == "SUCCEEDED";
      },
      10s);
  if (LSucceeded.empty()) ADD_FAILURE() << "stream " << LStreamId << " never succeeded";
  return LSucceeded.empty() ? std::string() : Words(LSucceeded)[4];
}

// ACircuit and, when it is a leg of a conflux set, the other legs of that
// set: a stream on one leg makes the whole set dirty.
std::set<std::string> CircuitAndSiblings(TControl& AControl, const std::string& ACircuit) {
  std::set<std::string> LIds{ACircuit};
  std::map<std::string, std::string> LSetOf;  // circuit id -> CONFLUX_ID
  bool LInBlock = false;
  std::istringstream LIn(AControl.Command("GETINFO circuit-status"));
  std::string LLine;
  while (std::getline(LIn, LLine)) {
    if (LLine == "250+circuit-status=") {
      LInBlock = true;
    } else if (LLine == ".") {
      LInBlock = false;
    } else if (LInBlock && !LLine.empty()) {
      for (const std::string& LWord : Words(LLine)) {
        if (LWord.rfind("CONFLUX_ID=", 0) == 0) LSetOf[Words(LLine).front()] = LWord;
      }
    }
  }
  const auto LOwn = LSetOf.find(ACircuit);
  if (LOwn == LSetOf.end()) return LIds;
  for (const auto& [LId, LSet] : LSetOf) {
    if (LSet == LOwn->second) LIds.insert(LId);
  }
  return LIds;
}

std::string ReadFile(const std::string& APath) {
  std::ifstream LIn(APath, std::ios::binary);
  std::ostringstream LText;
  LText << LIn.rdbuf();
  return LText.str();
}

std::string HexOf(const std::string& ABytes) {
  return testbytes::Hex(ABytes, "", true);
}

}  // namespace

// ---- the network itself ---------------------------------------------------------

TEST_F(TorNet, BootstrapsWithinTheBoundWithItsExitsListedAtTheirOwnAddresses) {
  ::testing::Test::RecordProperty("bootstrap_ms", std::to_string(Net().BootstrapMs()));
  EXPECT_GT(Net().BootstrapMs(), 0);
  EXPECT_LE(Net().BootstrapMs(), 120000);
  EXPECT_GE(Net().ReadyMs(), Net().BootstrapMs());
  EXPECT_GE(Net().UsableExits(), 2);
  ASSERT_EQ(4u, Net().Exits().size());

  TControl LControl = LoggedIn(Net());
  EXPECT_NE(std::string::npos,
            LControl.Command("GETINFO status/bootstrap-phase").find(" PROGRESS=100 TAG=done "));
  // The client started on a consensus that lists every exit; an exit
  // without Stable would get no conflux legs, nor long-lived streams.
  std::set<std::string> LAddresses;
  for (const auto& LExit : Net().Exits()) {
    SCOPED_TRACE(LExit.Nickname);
    LAddresses.insert(LExit.Address);
    EXPECT_EQ(LExit.Address, ConsensusAddress(LControl, LExit.Fingerprint));
    const std::string LFlags = ConsensusFlags(LControl, LExit.Fingerprint);
    for (const char* LFlag : {" Exit ", " Running ", " Stable ", " Valid "})
      EXPECT_NE(std::string::npos, LFlags.find(LFlag)) << LFlags;
    EXPECT_EQ(std::string::npos, LFlags.find(" Guard ")) << LFlags;
  }
  EXPECT_EQ(Net().Exits().size(), LAddresses.size()) << "two exits share an address";
  for (const std::string& LFingerprint : Net().AuthorityFingerprints()) {
    const std::string LFlags = ConsensusFlags(LControl, LFingerprint);
    EXPECT_NE(std::string::npos, LFlags.find(" Authority ")) << LFlags;
    EXPECT_NE(std::string::npos, LFlags.find(" Guard ")) << LFlags;
    EXPECT_EQ(std::string::npos, LFlags.find(" Exit ")) << LFlags;
  }
}

TEST_F(TorNet, EachNodeKnowsOnlyTheLoopbackAuthoritiesAndExitsRunAsTheirOwnUsers) {
  const std::vector<std::string> LNodes = Net().Nodes();
  ASSERT_EQ(LNodes.size(), Net().Daemons().size());
  const std::vector<std::string> LAuthorities = Net().AuthorityFingerprints();
  ASSERT_EQ(3u, LAuthorities.size());
  std::set<long> LExitUids;
  for (size_t I = 0; I < LNodes.size(); ++I) {
    SCOPED_TRACE(LNodes[I]);
    // Checked here on their own, so that no edit of tornet.sh can drop the
    // lines that keep tor off the public network unnoticed.
    const std::string LTorrc = ReadFile(Net().StateDir() + "/nodes/" + LNodes[I] + "/torrc");
    ASSERT_FALSE(LTorrc.empty());
    EXPECT_NE(std::string::npos, LTorrc.find("\nUseDefaultFallbackDirs 0\n"));
    EXPECT_NE(std::string::npos, LTorrc.find("\nTestingTorNetwork 1\n"));
    const auto LDirAuthorities = LinesStartingWith(LTorrc, "DirAuthority ");
    EXPECT_EQ(3u, LDirAuthorities.size());
    for (const std::string& LLine : LDirAuthorities) {
      const auto LWords = Words(LLine);
      ASSERT_EQ(6u, LWords.size()) << LLine;
      EXPECT_EQ(0u, LWords[4].rfind("127.0.0.1:", 0)) << LLine;
      EXPECT_NE(LAuthorities.end(), std::find(LAuthorities.begin(), LAuthorities.end(), LWords[5])) << LLine;
    }
    for (const char* LForbidden : {"FallbackDir", "AlternateDirAuthority", "Bridge", "UseBridges"})
      EXPECT_TRUE(LinesStartingWith(LTorrc, std::string(LForbidden) + " ").empty()) << LForbidden;

    const auto& LDaemon = Net().Daemons()[I];
    EXPECT_TRUE(ProcessAlive(LDaemon.Pid, LDaemon.StartTime));
    const long LUid = ProcessUid(LDaemon.Pid);
    const auto LExit = std::find_if(Net().Exits().begin(), Net().Exits().end(),
                                    [&](const TTorNetwork::TExit& E) { return E.Nickname == LNodes[I]; });
    if (LExit != Net().Exits().end()) {
      EXPECT_EQ(UserUid(LExit->User), LUid);
      LExitUids.insert(LUid);
      EXPECT_NE(std::string::npos, LTorrc.find("\nAddress " + LExit->Address + "\n"));
    } else {
      EXPECT_EQ(UserUid("debian-tor"), LUid);
    }
  }
  EXPECT_EQ(Net().Exits().size(), LExitUids.size()) << "exits share a user";
}

// ---- streams ----------------------------------------------------------------------

TEST_F(TorNet, AStreamLeavesFromTheExitOfItsCircuit) {
  TPeerAddressService LService;
  ASSERT_NE(0, LService.Port());
  TControl LEvents = LoggedIn(Net());
  ASSERT_EQ("250 OK\n", LEvents.Command("SETEVENTS STREAM"));

  const TTorStream LStream = ThroughTor(Net(), LService.Port());
  ASSERT_EQ("", LStream.Error);
  const std::string LAddress = AddressIn(LStream);
  ASSERT_EQ(std::vector<std::string>{LAddress}, LService.Peers()) << LStream.Answer;
  const TTorNetwork::TExit* LExit = Net().ExitAt(LAddress);
  ASSERT_NE(nullptr, LExit) << "the stream came from " << LAddress << ", which is no exit's address";

  // Tor's side: our stream by its source port, its circuit, the last hop.
  const std::string LCircuit = CircuitOfStream(LEvents, LStream, LService.Port());
  ASSERT_FALSE(LCircuit.empty());

  TControl LControl = LoggedIn(Net());
  const auto LCircuits = LinesStartingWith(LControl.Command("GETINFO circuit-status"), LCircuit + " BUILT ");
  ASSERT_EQ(1u, LCircuits.size()) << "circuit " << LCircuit;
  const std::string LPath = Words(LCircuits.front())[2];
  const std::string LLastHop = LPath.substr(LPath.rfind(',') + 1);
  EXPECT_EQ("$" + LExit->Fingerprint + "~" + LExit->Nickname, LLastHop) << LPath;
  EXPECT_EQ(LAddress, ConsensusAddress(LControl, LExit->Fingerprint));
}

TEST_F(TorNet, AfterNewnymNewStreamsLeaveThroughAnotherExitWithinBoundedRounds) {
  TPeerAddressService LService;
  ASSERT_NE(0, LService.Port());
  TControl LEvents = LoggedIn(Net());
  ASSERT_EQ("250 OK\n", LEvents.Command("SETEVENTS SIGNAL STREAM"));
  TControl LControl = LoggedIn(Net());
  const TTorStream LFirst = ThroughTor(Net(), LService.Port());
  ASSERT_EQ("", LFirst.Error);
  const std::string LBefore = AddressIn(LFirst);
  ASSERT_NE(nullptr, Net().ExitAt(LBefore)) << LFirst.Answer;
  const std::string LFirstCircuit = CircuitOfStream(LEvents, LFirst, LService.Port());
  ASSERT_FALSE(LFirstCircuit.empty());
  // The circuits our streams have used: NEWNYM retires them (clean circuits
  // built in advance stay usable).
  std::set<std::string> LUsed = CircuitAndSiblings(LControl, LFirstCircuit);

  int LRounds = 0;
  std::string LAfter = LBefore;
  std::vector<std::string> LSeen{LBefore};
  while (LAfter == LBefore && LRounds < MaxNewnymRounds) {
    ++LRounds;
    SCOPED_TRACE("round " + std::to_string(LRounds));
    const auto LAsked = TClock::now();
    ASSERT_EQ("250 OK\n", LControl.Command("SIGNAL NEWNYM"));
    ASSERT_EQ("650 SIGNAL NEWNYM",
              LEvents.WaitForLine([](const std::string& L) { return L.rfind("650 SIGNAL ", 0) == 0; },
                                  NewnymSwitchBound))
        << "the switch was not announced within the rate limit";
    const auto LSwitchMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - LAsked).count();
    const TTorStream LNext = ThroughTor(Net(), LService.Port());
    ASSERT_EQ("", LNext.Error);
    LAfter = AddressIn(LNext);
    ASSERT_NE(nullptr, Net().ExitAt(LAfter)) << LNext.Answer;
    LSeen.push_back(LAfter);
    // Whatever exit it got, the new stream must not ride a circuit that
    // carried a stream before the switch: that is what NEWNYM promises.
    const std::string LCircuit = CircuitOfStream(LEvents, LNext, LService.Port());
    ASSERT_FALSE(LCircuit.empty());
    EXPECT_EQ(0u, LUsed.count(LCircuit)) << "circuit " << LCircuit << " carried a stream before NEWNYM";
    for (const std::string& LId : CircuitAndSiblings(LControl, LCircuit)) LUsed.insert(LId);
    std::cout << "[ newnym   ] round " << LRounds << ": switch after " << LSwitchMs << " ms, exit " << LAfter
              << " on circuit " << LCircuit << "\n";
  }
  ::testing::Test::RecordProperty("newnym_rounds", std::to_string(LRounds));
  EXPECT_NE(LBefore, LAfter) << "still " << LBefore << " after " << LRounds << " NEWNYM rounds";
  // One connection per stream, each from the exit the client was told.
  EXPECT_EQ(LSeen, LService.Peers());
}

// ---- the client's control socket and GeoIP file -------------------------------------

TEST_F(TorNet, TheControlSocketTakesTheCookieAndTheGeoIPFileGivesExitsCountries) {
  TControl LSocket = TControl::Unix(Net().ControlSocket());
  ASSERT_TRUE(LSocket.Connected()) << Net().ControlSocket();
  const std::string LInfo = LSocket.Command("PROTOCOLINFO 1");
  EXPECT_NE(std::string::npos, LInfo.find("250-AUTH METHODS=COOKIE,SAFECOOKIE,HASHEDPASSWORD COOKIEFILE=\"" +
                                          Net().CookieFile() + "\"\n"))
      << LInfo;
  const std::string LCookie = ReadFile(Net().CookieFile());
  ASSERT_EQ(32u, LCookie.size());
  ASSERT_EQ("250 OK\n", LSocket.Command("AUTHENTICATE " + HexOf(LCookie)));
  for (const auto& [LAddress, LCountry] : ExitCountries) {
    SCOPED_TRACE(LAddress);
    EXPECT_EQ("250-ip-to-country/" + LAddress + "=" + LCountry + "\n250 OK\n",
              LSocket.Command("GETINFO ip-to-country/" + LAddress));
  }
  EXPECT_EQ("250-ip-to-country/127.0.0.1=??\n250 OK\n", LSocket.Command("GETINFO ip-to-country/127.0.0.1"));
}

// ---- the end: last in this file, so that it covers every test before it --------------

TEST_F(TorNet, StopsEveryDaemonAndNothingTriedToLeaveLoopback) {
  const std::string LStateDir = Net().StateDir();
  Net().Stop();
  EXPECT_FALSE(Net().AnyDaemonRunning());
  EXPECT_FALSE(std::ifstream(LStateDir + "/.exitwatch-peer").good()) << LStateDir << " is still there";
  const TSafetyNet LNet = ReadSafetyNet();
  ASSERT_TRUE(LNet.Active) << "nftables is needed for the test network: " << LNet.Reason;
  // The counter covers every run on this machine: any packet a daemon user
  // ever sent beyond loopback (and that the table rejected) shows here.
  EXPECT_EQ(0u, LNet.BlockedPackets)
      << "a daemon tried to reach past loopback: see the node logs, then tests/peers/nft.sh reset";
}
