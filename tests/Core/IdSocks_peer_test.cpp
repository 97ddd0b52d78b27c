// The SOCKS client against real servers on loopback: dante (SOCKS 4 and 5,
// with and without RFC 1929), microsocks (SOCKS 5 CONNECT, with and without
// credentials) and an offline tor. Every destination is an in-test service
// on 127.0.0.1 or ::1; names are resolved by the servers (from their hosts
// file), and the stack's own lookups are answered by a seam that never asks
// a name server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IdExceptionCore.h"
#include "IdIOHandlerStack.h"
#include "IdSocks.h"
#include "IdStack.h"
#include "IdStackUnix.h"
#include "IdTCPClient.h"
#include "LoopbackServer.h"
#include "MessageOf.h"
#include "NoLookups.h"
#include "Peers.h"
#include "StackUser.h"
#include "TestBytes.h"
#include "UdpPeer.h"
#include "UseProxy.h"

using namespace peers;

namespace {

using THandlerPtr = TOwnedPtr<TIdIOHandlerStack>;
using TSocksPtr = TOwnedPtr<TIdSocksInfo>;
using TClock = std::chrono::steady_clock;

TIdBytes Raw(const std::string& AText) {
  return testbytes::BytesOf<TIdBytes>(AText);
}

// The exact texts the client must raise, written out here rather than taken
// from the resource strings, so that a changed text fails; each once.
const char AuthError[] = "Authentication error to socks server.";
// Expected when a server that demands credentials is offered saNoAuthentication, so the exchange
// fails before any password is sent.
const char AuthMethodError[] = "Invalid socks authentication method.";
// The SOCKS 4 family's failure text: both svSocks4A cases below, dante's and tor's, expect it.
const char RequestFailed[] = "Request rejected or failed.";
// Accepted alongside GeneralFailure for SOCKS 5 through the offline tor, where either answer
// passes.
const char TTLExpired[] = "TTL expired.";
const char GeneralFailure[] = "General SOCKS server failure.";
const char CommandNotSupported[] = "Command not supported.";

// The user name and password are set whatever AAuthentication says, so a caller may pass them with
// saNoAuthentication, as the SOCKS 4A case against tor does. With the defaults both are empty.
TSocksPtr NewSocks(std::uint16_t APort, TSocksVersion AVersion,
                   TSocksAuthentication AAuthentication = saNoAuthentication,
                   const std::string& AUser = std::string(), const std::string& APassword = std::string()) {
  TSocksPtr LSocks = UseProxy(APort, AVersion, AAuthentication);
  LSocks->SetUsername(AUser);
  LSocks->SetPassword(APassword);
  return LSocks;
}

THandlerPtr NewHandler() {
  THandlerPtr LHandler(TComponent::Create<TIdIOHandlerStack>());
  // A server that stalls fails the test instead of hanging it.
  LHandler->SetReadTimeout(10000);
  return LHandler;
}

// The destination's side of every tunnel: a greeting, one line in, a reply.
void ScriptService(TLoopbackServer& AServer) {
  // The steps are queued here and run after the caller's Start. "bye" waits for a complete line
  // from the client, and ReceiveToEnd keeps the connection open until the client closes, so a
  // client that never disconnects does not complete the script.
  AServer.Send("hello\r\n").ReceiveUntil("\r\n").Send("bye\r\n").ReceiveToEnd();
}

// Connects a TIdTCPClient through ASocks to AHost:APort and plays the
// client's side of ScriptService; returns the two lines read, joined by "|".
std::string TalkThrough(TIdSocksInfo* ASocks, const std::string& AHost, std::uint16_t APort) {
  // Declared before LClient so that it is destroyed after it: the client is given only a raw
  // pointer to this handler.
  THandlerPtr LHandler = NewHandler();
  // The proxy settings stay the caller's and have to outlive this call. The same object may be
  // passed again for another destination.
  LHandler->SetTransparentProxy(ASocks);
  TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
  LClient->SetIOHandler(LHandler.get());
  // The handler makes its socket for the client's IP version, and that
  // socket has to reach the proxy.
  LClient->SetIPVersion(ASocks->GetIPVersion());
  LClient->SetHost(AHost);
  LClient->SetPort(APort);
  LClient->SetReadTimeout(10000);
  LClient->Connect();
  // ReadLn returns the line without its line end and WriteLn adds one, so "hello\r\n" and
  // "bye\r\n" give "hello|bye", while the service receives "ping\r\n".
  std::string LResult = LClient->GetIOHandler()->ReadLn();
  LClient->GetIOHandler()->WriteLn("ping");
  LResult += "|" + LClient->GetIOHandler()->ReadLn();
  // Closing here, before the caller waits for the service, is what ends the service's last read.
  LClient->Disconnect();
  return LResult;
}

// TalkThrough, with a failure turned into "error: " and its message.
std::string TryTalkThrough(TIdSocksInfo* ASocks, const std::string& AHost, std::uint16_t APort) {
  try {
    // The error text lands in the compared string, so a failing route shows its reason in the
    // EXPECT_EQ and the remaining routes still run. An exception not derived from Exception passes
    // through.
    return TalkThrough(ASocks, AHost, APort);
  } catch (const Exception& E) {
    return "error: " + E.Message();
  }
}

// ScriptService on [::1], which TLoopbackServer does not offer.
class TIPv6Service {
 public:
  // On failure the constructor returns early with FPort still 0 and no thread, so a caller must
  // check Port() before using the service.
  TIPv6Service() {
    FListener = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 LAddr{};
    // The port is left at 0 by the zeroed structure, so bind picks a free one and getsockname
    // reads back which.
    LAddr.sin6_family = AF_INET6;
    LAddr.sin6_addr = in6addr_loopback;
    socklen_t LLen = sizeof LAddr;
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
        ::listen(FListener, 1) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&LAddr), &LLen) != 0)
      return;
    FPort = ntohs(LAddr.sin6_port);
    // Started last, once the listener is listening and FPort is set, because Run uses the listener
    // at once.
    FThread = std::thread([this] { Run(); });
  }
  ~TIPv6Service() {
    // The order matters: the flag ends a wait within about 100 ms, the join makes sure Run is done
    // with the listener, and only then is the descriptor closed. Closing first could leave Run
    // polling a number that has been reused.
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FListener >= 0) ::close(FListener);
  }
  std::uint16_t Port() const { return FPort; }
  // Waits for the exchange to end; what the client sent.
  std::string Received() {
    // The join is what makes FReceived readable without a lock. After it the thread is no longer
    // joinable, so a second call returns the same text at once and the destructor skips its own
    // join.
    if (FThread.joinable()) FThread.join();
    return FReceived;
  }

 private:
  // True when poll reports the descriptor, which includes a hangup or an error as well as AEvents,
  // so the caller's next accept or recv tells which it was. False after 10 seconds or once FStop
  // is set.
  bool WaitFor(int AFd, short AEvents) {
    const auto LDeadline = TClock::now() + std::chrono::seconds(10);
    while (!FStop && TClock::now() < LDeadline) {
      pollfd LPoll{AFd, AEvents, 0};
      // Waiting in slices of 100 ms lets the loop notice FStop without sitting out the full
      // deadline.
      if (::poll(&LPoll, 1, 100) == 1) return true;
    }
    return false;
  }
  void Run() {
    // Serves a single connection and then ends, so each exchange needs a new TIPv6Service.
    if (!WaitFor(FListener, POLLIN)) return;
    int LConn = ::accept(FListener, nullptr, nullptr);
    if (LConn < 0) return;
    ::send(LConn, "hello\r\n", 7, MSG_NOSIGNAL);
    char LBuffer[256];
    // The search covers everything received so far, so a line split as "ping\r" and "\n" is still
    // recognised. A close, an error or a timeout also ends the loop, and "bye" is attempted even
    // then.
    while (FReceived.find("\r\n") == std::string::npos && WaitFor(LConn, POLLIN)) {
      ssize_t LCount = ::recv(LConn, LBuffer, sizeof LBuffer, 0);
      if (LCount <= 0) break;
      FReceived.append(LBuffer, static_cast<size_t>(LCount));
    }
    ::send(LConn, "bye\r\n", 5, MSG_NOSIGNAL);
    // Until the client closes.
    while (WaitFor(LConn, POLLIN) && ::recv(LConn, LBuffer, sizeof LBuffer, 0) > 0) {
    }
    ::close(LConn);
  }

  int FListener = -1;
  std::uint16_t FPort = 0;
  // Atomic because the destructor sets it while the service thread reads it.
  std::atomic<bool> FStop{false};
  // Written by the service thread without a lock; read it from outside only after the join.
  std::string FReceived;
  std::thread FThread;
};

// A plain TCP connect to AIP:APort from 127.0.0.1; -1 on failure.
int ConnectTo(const std::string& AIP, std::uint16_t APort, std::uint16_t& VLocalPort) {
  // On success the caller owns the returned descriptor and closes it. On failure it is closed here
  // and VLocalPort is left unchanged.
  int LFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_port = htons(APort);
  if (::inet_pton(AF_INET, AIP.c_str(), &LAddr.sin_addr) != 1 ||
      ::connect(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0) {
    ::close(LFd);
    return -1;
  }
  // LAddr is reused: getsockname overwrites the destination with the local end, whose port is the
  // one the proxy should later report as its peer.
  socklen_t LLen = sizeof LAddr;
  ::getsockname(LFd, reinterpret_cast<sockaddr*>(&LAddr), &LLen);
  VLocalPort = ntohs(LAddr.sin_port);
  return LFd;
}

// A single recv of at most 256 bytes after waiting up to 5 seconds. A timeout, a close and an
// error all give an empty string, and a message arriving in pieces is not joined.
std::string ReadSome(int AFd) {
  pollfd LPoll{AFd, POLLIN, 0};
  if (::poll(&LPoll, 1, 5000) != 1) return std::string();
  char LBuffer[256];
  ssize_t LCount = ::recv(AFd, LBuffer, sizeof LBuffer, 0);
  return LCount > 0 ? std::string(LBuffer, static_cast<size_t>(LCount)) : std::string();
}

// The message of the exception AAction raises; empty when none.
std::string ErrorOf(const std::function<void()>& ACall) {
  return MessageOf(ACall, "");
}

TMicrosocksPeer::TOptions MicrosocksWithCredentials() {
  TMicrosocksPeer::TOptions LOptions;
  LOptions.Auth = true;
  return LOptions;
}

// ------------------------------------------------------------ CONNECT

TEST(SocksPeers, EveryServerReachesTheServiceByAddressAndByName) {
  TNoLookups LNoLookups;
  TDantePeer LDante(TDanteMode::Socks4And5NoAuth);
  TDantePeer LDanteAuth(TDanteMode::Socks5UserPass);
  TMicrosocksPeer LMicro;
  TMicrosocksPeer LMicroAuth(MicrosocksWithCredentials());
  // Server is used only to read the USER and PASSWORD values of the routes that authenticate.
  // Hosts lists just the destinations that route can reach.
  const struct {
    const char* Name;
    const TPeerDaemon* Server;
    std::uint16_t Port;
    TSocksVersion Version;
    TSocksAuthentication Authentication;
    std::vector<std::string> Hosts;
  } LRoutes[] = {
      {"dante, SOCKS 5",
       &LDante,
       LDante.Port(),
       svSocks5,
       saNoAuthentication,
       {"127.0.0.1", "localhost", "::1"}},
      // SOCKS 4 carries IPv4 only; "localhost" is resolved here, without a
      // lookup.
      {"dante, SOCKS 4", &LDante, LDante.Port(), svSocks4, saNoAuthentication, {"127.0.0.1", "localhost"}},
      {"dante, SOCKS 5 with credentials",
       &LDanteAuth,
       LDanteAuth.Port(),
       svSocks5,
       saUsernamePassword,
       {"127.0.0.1", "localhost", "::1"}},
      // microsocks binds its outgoing connections to 127.0.0.1: no IPv6.
      {"microsocks", &LMicro, LMicro.Port(), svSocks5, saNoAuthentication, {"127.0.0.1", "localhost"}},
      {"microsocks with credentials",
       &LMicroAuth,
       LMicroAuth.Port(),
       svSocks5,
       saUsernamePassword,
       {"127.0.0.1", "localhost"}},
  };
  for (const auto& LRoute : LRoutes) {
    const bool LAuth = LRoute.Authentication == saUsernamePassword;
    TSocksPtr LSocks = NewSocks(LRoute.Port, LRoute.Version, LRoute.Authentication,
                                LAuth ? LRoute.Server->Value("USER") : std::string(),
                                LAuth ? LRoute.Server->Value("PASSWORD") : std::string());
    // One LSocks serves all the IPv4 hosts of a route, so a second connection through the same
    // settings object is exercised too.
    for (const std::string& LHost : LRoute.Hosts) {
      SCOPED_TRACE(std::string(LRoute.Name) + " to " + LHost);
      if (LHost == "::1") {
        // Dante relays between addresses of one family only: the proxy too
        // is reached over IPv6.
        TSocksPtr LSocks6(TComponent::Create<TIdSocksInfo>());
        // Assign comes first and brings the port, version and credentials; the host and IP version
        // are then overridden for the IPv6 path.
        LSocks6->Assign(LSocks.get());
        LSocks6->SetHost("::1");
        LSocks6->SetIPVersion(Id_IPv6);
        TIPv6Service LService;
        ASSERT_NE(LService.Port(), 0);
        EXPECT_EQ(TryTalkThrough(LSocks6.get(), LHost, LService.Port()), "hello|bye");
        EXPECT_EQ(LService.Received(), "ping\r\n");
      } else {
        TLoopbackServer LService;
        ScriptService(LService);
        LService.Start();
        EXPECT_EQ(TryTalkThrough(LSocks.get(), LHost, LService.Port()), "hello|bye");
        // Wait lets the service finish its script before Received is compared.
        EXPECT_TRUE(LService.Wait()) << LService.Error();
        EXPECT_EQ(LService.Received(), "ping\r\n");
      }
    }
  }
}

// The cases fail at three successive stages: choosing a method, checking the credentials, and the
// request itself. Each has its own text, so the message shows how far the exchange got.
TEST(SocksPeers, RefusalsOfRealServersSurfaceAsTheirErrors) {
  TNoLookups LNoLookups;
  TDantePeer LDante(TDanteMode::Socks4And5NoAuth);
  TDantePeer LDanteAuth(TDanteMode::Socks5UserPass);
  TMicrosocksPeer LMicroAuth(MicrosocksWithCredentials());
  const std::uint16_t LUnused = TLoopbackServer::UnusedPort();
  TLoopbackServer LService;
  // Started without a script because none of the cases should reach it. It only supplies a port
  // that is listening, so a refusal cannot be blamed on a closed destination.
  LService.Start();
  // A wrong password is the real one with "not-" in front, so it differs from it whatever the peer
  // uses.
  const struct {
    const char* Name;
    std::uint16_t Port;
    TSocksVersion Version;
    TSocksAuthentication Authentication;
    std::string User;
    std::string Password;
    std::uint16_t Destination;
    const char* Message;
  } LCases[] = {
      {"dante, wrong password", LDanteAuth.Port(), svSocks5, saUsernamePassword, LDanteAuth.User(),
       "not-" + LDanteAuth.Password(), LService.Port(), AuthError},
      {"microsocks, wrong password", LMicroAuth.Port(), svSocks5, saUsernamePassword, LMicroAuth.User(),
       "not-" + LMicroAuth.Password(), LService.Port(), AuthError},
      {"dante, no credentials offered", LDanteAuth.Port(), svSocks5, saNoAuthentication, "", "",
       LService.Port(), AuthMethodError},
      {"microsocks, no credentials offered", LMicroAuth.Port(), svSocks5, saNoAuthentication, "", "",
       LService.Port(), AuthMethodError},
      {"dante, SOCKS 5 to a closed port", LDante.Port(), svSocks5, saNoAuthentication, "", "", LUnused,
       "Connection refused."},
      // Dante has no 4A: it reads 0.0.0.1 as the destination and refuses.
      {"dante, SOCKS 4A", LDante.Port(), svSocks4A, saNoAuthentication, "", "", LService.Port(),
       RequestFailed},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TSocksPtr LSocks = NewSocks(LCase.Port, LCase.Version, LCase.Authentication, LCase.User, LCase.Password);
    // TalkThrough is called directly so that the bare message is compared, without the "error: "
    // prefix. A tunnel that unexpectedly works gives an empty string, which matches no case.
    EXPECT_EQ(ErrorOf([&] { TalkThrough(LSocks.get(), "127.0.0.1", LCase.Destination); }), LCase.Message);
  }
}

TEST(SocksPeers, AnOfflineTorAnswersNamesWithASocksErrorInsteadOfHanging) {
  TTorPeer LTor;
  const struct {
    const char* Name;
    TSocksVersion Version;
    TSocksAuthentication Authentication;
    std::vector<std::string> Messages;  // any of them
  } LCases[] = {
      {"SOCKS 5", svSocks5, saNoAuthentication, {TTLExpired, GeneralFailure}},
      // Tor takes any credentials; they only keep circuits apart.
      {"SOCKS 5 with credentials", svSocks5, saUsernamePassword, {TTLExpired, GeneralFailure}},
      {"SOCKS 4A", svSocks4A, saNoAuthentication, {RequestFailed}},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TNoLookups LNoLookups;
    TSocksPtr LSocks =
        NewSocks(LTor.SocksPort(), LCase.Version, LCase.Authentication, "exitwatch", "circuit-1");
    const auto LStart = TClock::now();
    // The name is handed to tor unresolved, in the SOCKS 5 request and in the 4A extension alike,
    // so the failure has to come from tor's answer.
    const std::string LMessage = ErrorOf([&] { TalkThrough(LSocks.get(), "geo.exitwatch.test", 80); });
    // Taken before the checks so that it covers the call alone. The 8 second limit lies below the
    // 10 second read timeout, so a client that merely timed out could not pass.
    const auto LElapsed = TClock::now() - LStart;
    // An empty message, meaning no exception, is in neither list and therefore fails as well.
    EXPECT_NE(std::find(LCase.Messages.begin(), LCase.Messages.end(), LMessage), LCase.Messages.end())
        << LMessage;
    // SocksTimeout 1: the answer comes after about a second.
    EXPECT_LT(LElapsed, std::chrono::seconds(8));
  }
}

// ------------------------------------------------------------ BIND

TEST(SocksPeers, DanteBindsAndRelaysTheIncomingConnection) {
  TNoLookups LNoLookups;
  TDantePeer LDante(TDanteMode::Socks4And5NoAuth);
  for (TSocksVersion LVersion : {svSocks5, svSocks4}) {
    SCOPED_TRACE(LVersion == svSocks5 ? "SOCKS 5" : "SOCKS 4");
    TSocksPtr LSocks = NewSocks(LDante.Port(), LVersion);
    THandlerPtr LHandler = NewHandler();
    // BIND is answered twice: Bind takes the first reply, which says where the server listens, and
    // Listen waits for the second, which says who connected. Listen therefore has to follow Bind
    // on the same handler.
    LSocks->Bind(LHandler.get(), "127.0.0.1", 0);
    TIdSocketHandle* LBinding = LHandler->GetBinding();
    // Where dante listens: SOCKS 4 reports it as the local binding, SOCKS 5
    // as the peer.
    const std::string LListenIP = LVersion == svSocks5 ? LBinding->GetPeerIP() : LBinding->GetIP();
    const std::uint16_t LListenPort = LVersion == svSocks5 ? LBinding->GetPeerPort() : LBinding->GetPort();
    EXPECT_EQ(LListenIP, "127.0.0.1");
    ASSERT_NE(LListenPort, 0);
    // Nobody has connected yet, so this has to return false after 100 ms and leave the connection
    // usable for the second Listen below.
    EXPECT_FALSE(LSocks->Listen(LHandler.get(), 100));

    std::uint16_t LPeerPort = 0;
    const int LPeer = ConnectTo(LListenIP, LListenPort, LPeerPort);
    ASSERT_GE(LPeer, 0);
    ASSERT_TRUE(LSocks->Listen(LHandler.get(), 5000));
    // The binding now describes the incoming connection. For SOCKS 5 the peer port thus changes
    // from LListenPort to LPeerPort.
    EXPECT_EQ(LBinding->GetPeerIP(), "127.0.0.1");
    EXPECT_EQ(LBinding->GetPeerPort(), LPeerPort);

    ::send(LPeer, "ping\r\n", 6, MSG_NOSIGNAL);
    // The connection that carried the BIND request is now the tunnel, so plain lines pass both
    // ways without further framing.
    EXPECT_EQ(LHandler->ReadLn(), "ping");
    LHandler->WriteLn("pong");
    EXPECT_EQ(ReadSome(LPeer), "pong\r\n");
    ::close(LPeer);
    LHandler->Close();
  }
}

// ------------------------------------------------------------ UDP ASSOCIATE

TEST(SocksPeers, DanteRelaysDatagramsBothWaysWithTheRightSender) {
  TNoLookups LNoLookups;
  TDantePeer LDante(TDanteMode::Socks4And5NoAuth);
  TDantePeer LDanteAuth(TDanteMode::Socks5UserPass);
  TUdpPeer LService;
  ASSERT_NE(LService.Port(), 0);
  const struct {
    const char* Name;
    std::uint16_t Port;
    TSocksAuthentication Authentication;
    std::string User;
    std::string Password;
  } LServers[] = {
      {"without credentials", LDante.Port(), saNoAuthentication, "", ""},
      {"with credentials", LDanteAuth.Port(), saUsernamePassword, LDanteAuth.User(), LDanteAuth.Password()},
  };
  for (const auto& LServer : LServers) {
    SCOPED_TRACE(LServer.Name);
    TStackUser LStack;
    TSocksPtr LSocks =
        NewSocks(LServer.Port, svSocks5, LServer.Authentication, LServer.User, LServer.Password);
    TIdSocketHandle LHandle;
    LHandle.AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
    // Has to come before any datagram: it sets up the association, and afterwards the handle's
    // peer is the relay rather than the service.
    LSocks->OpenUDP(&LHandle);
    EXPECT_EQ(LHandle.GetPeerIP(), "127.0.0.1");

    // By address and by a name that dante resolves.
    for (const std::string LHost : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(LHost);
      LSocks->SendToUDP(&LHandle, LHost, LService.Port(), Id_IPv4, Raw("ping " + LHost));
      // AnswerOne returns the text that arrived and sends "pong" back. It has to run before
      // RecvFromUDP, which otherwise has no datagram to wait for.
      EXPECT_EQ(LService.AnswerOne("pong"), "ping " + LHost);
      TIdBytes LBuffer(64);
      std::string LIP;
      std::uint16_t LPort = 0;
      // Starts as the wrong version, as LPort starts at 0, so the checks below pass only if
      // RecvFromUDP really fills them in.
      TIdIPVersion LVersion = Id_IPv6;
      const int LCount = LSocks->RecvFromUDP(&LHandle, LBuffer, LIP, LPort, LVersion, 5000);
      // The count covers the payload alone. An IPv4 sender adds a header of 3 + 1 + 4 + 2 = 10
      // bytes, which must be neither counted nor left in the buffer.
      ASSERT_EQ(LCount, 4);
      EXPECT_EQ(std::string(LBuffer.begin(), LBuffer.begin() + LCount), "pong");
      EXPECT_EQ(LIP, "127.0.0.1");
      // The service's own port, not that of the relay that delivered the datagram.
      EXPECT_EQ(LPort, LService.Port());
      EXPECT_EQ(LVersion, Id_IPv4);
    }
    LSocks->CloseUDP(&LHandle);
  }
}

TEST(SocksPeers, MicrosocksOffersNeitherBindNorUDP) {
  TNoLookups LNoLookups;
  TMicrosocksPeer LMicro;
  TStackUser LStack;
  TSocksPtr LSocks = NewSocks(LMicro.Port(), svSocks5);
  THandlerPtr LHandler = NewHandler();
  EXPECT_EQ(ErrorOf([&] { LSocks->Bind(LHandler.get(), "127.0.0.1", 0); }), CommandNotSupported);
  LHandler->Close();
  TIdSocketHandle LHandle;
  LHandle.AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  // Uses the same LSocks whose Bind was just refused, so that failure must not keep it from making
  // a new request.
  EXPECT_EQ(ErrorOf([&] { LSocks->OpenUDP(&LHandle); }), CommandNotSupported);
}

}  // namespace
