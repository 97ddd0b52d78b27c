// Proves the daemon scripts of tests/peers work: each daemon answers at the
// byte level (raw POSIX sockets, no library code), runs as its own user on
// loopback only, stops for good, and never tried to reach past loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Peers.h"
#include "ProcInfo.h"
#include "TestBytes.h"

using namespace std::chrono_literals;
using namespace peers;

namespace {

using testbytes::Bytes;
using testbytes::Hex;

// SOCKS messages carry ports with the high byte first, as text rather than in a sockaddr, so htons
// would not fit here. Port 1080 is 0x0438 and becomes the bytes 04 38.
std::string BigEndian16(uint16_t AValue) {
  return Bytes({AValue >> 8, AValue & 0xff});
}

// Sole owner of one descriptor, where -1 stands for none. Declaring the moves removes the copies,
// so no two objects can close the same descriptor.
class TSocket {
 public:
  explicit TSocket(int AFd = -1) : FFd(AFd) {}
  TSocket(TSocket&& AOther) noexcept : FFd(AOther.FFd) { AOther.FFd = -1; }
  // Swapping hands the old descriptor to AOther, whose destructor closes it. For a temporary, as
  // in the TListener constructor, that happens at the end of the statement.
  TSocket& operator=(TSocket&& AOther) noexcept {
    std::swap(FFd, AOther.FFd);
    return *this;
  }
  ~TSocket() {
    if (FFd >= 0) ::close(FFd);
  }
  int Fd() const { return FFd; }
  bool Valid() const { return FFd >= 0; }

  // ASSERT_GT marks the test as failed but returns from Send only, so the caller goes on and
  // usually fails again at its next Receive.
  void Send(const std::string& ABytes) const {
    size_t LDone = 0;
    while (LDone < ABytes.size()) {
      // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a write to a
      // closed connection into an EPIPE error; without it SIGPIPE would end the whole test
      // program.
      ssize_t N = ::send(FFd, ABytes.data() + LDone, ABytes.size() - LDone, MSG_NOSIGNAL);
      if (N < 0 && errno == EINTR) continue;
      ASSERT_GT(N, 0) << "send: " << std::strerror(errno);
      LDone += static_cast<size_t>(N);
    }
  }

  // Reads until ACount bytes arrived, the peer closed, or ATimeout passed;
  // returns what arrived.
  std::string Receive(size_t ACount, std::chrono::milliseconds ATimeout = 5s) const {
    // ACount says when to stop, not how much to return at most: one recv takes whatever is there.
    // If a daemon answers 4 bytes where 2 are expected, Receive(2) can return all 4, and the
    // comparison shows the surplus.
    return ReceiveWhile([ACount](const std::string& S) { return S.size() < ACount; }, ATimeout);
  }

  // Reads until the received text ends with ATerminator (or as above).
  std::string ReceiveUntil(const std::string& ATerminator, std::chrono::milliseconds ATimeout = 5s) const {
    return ReceiveWhile(
        [&](const std::string& S) {
          // The size test must come first, since the unsigned subtraction after it would wrap
          // around on a shorter text. Only the end of the text is compared: with "\r\n", "250
          // OK\r" reads on and "250 OK\r\n" stops.
          return S.size() < ATerminator.size() ||
                 S.compare(S.size() - ATerminator.size(), ATerminator.size(), ATerminator) != 0;
        },
        ATimeout);
  }

 private:
  std::string ReceiveWhile(const std::function<bool(const std::string&)>& AMore,
                           std::chrono::milliseconds ATimeout) const {
    std::string LResult;
    // The deadline is fixed once for the whole read, so a peer that sends single bytes slowly
    // cannot extend the wait with each one.
    const auto LDeadline = std::chrono::steady_clock::now() + ATimeout;
    char LBuf[4096];
    while (AMore(LResult)) {
      auto LLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now());
      // This also keeps a negative number from poll, which would take it as a wait without limit.
      // Less than a millisecond left is cut to 0 and ends the read too.
      if (LLeft.count() <= 0) break;
      pollfd LFd{FFd, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the loop head, where the deadline decides
      // whether to go on.
      if (::poll(&LFd, 1, static_cast<int>(LLeft.count())) <= 0) continue;
      ssize_t N = ::recv(FFd, LBuf, sizeof LBuf, 0);
      if (N < 0 && errno == EINTR) continue;
      // Zero is an orderly close, a negative value an error such as a reset. Both end the read
      // with what has come so far, so callers notice by the length or content.
      if (N <= 0) break;
      LResult.append(LBuf, static_cast<size_t>(N));
    }
    return LResult;
  }

  int FFd;
};

// A loopback socket address of either family.
struct TAddress {
  // Large and aligned enough for both families. The braces zero it, so fields that Loopback leaves
  // alone, such as the IPv6 scope, are 0.
  sockaddr_storage Storage{};
  socklen_t Length = 0;
};

TAddress Loopback(const std::string& AHost, uint16_t APort) {
  TAddress LAddress;
  if (AHost.find(':') != std::string::npos) {
    auto* L6 = reinterpret_cast<sockaddr_in6*>(&LAddress.Storage);
    L6->sin6_family = AF_INET6;
    L6->sin6_port = htons(APort);
    inet_pton(AF_INET6, AHost.c_str(), &L6->sin6_addr);
    LAddress.Length = sizeof *L6;
  } else {
    auto* L4 = reinterpret_cast<sockaddr_in*>(&LAddress.Storage);
    L4->sin_family = AF_INET;
    L4->sin_port = htons(APort);
    inet_pton(AF_INET, AHost.c_str(), &L4->sin_addr);
    LAddress.Length = sizeof *L4;
  }
  return LAddress;
}

// Connects to AHost:APort; on failure returns an invalid socket and the errno.
TSocket TryConnect(const std::string& AHost, uint16_t APort, int* AError = nullptr) {
  TAddress LAddress = Loopback(AHost, APort);
  TSocket LSocket(::socket(LAddress.Storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(LSocket.Fd(), reinterpret_cast<sockaddr*>(&LAddress.Storage), LAddress.Length) != 0) {
    // errno is saved before the return, because LSocket's destructor then calls close, which may
    // change it.
    if (AError) *AError = errno;
    return TSocket();
  }
  return LSocket;
}

// Uses EXPECT because the fatal ASSERT macros work only in functions returning void. The caller
// may therefore get an invalid socket: Send on it fails at once, while Receive waits out its
// timeout, since poll ignores a negative descriptor.
TSocket Connect(const std::string& AHost, uint16_t APort) {
  int LError = 0;
  TSocket LSocket = TryConnect(AHost, APort, &LError);
  EXPECT_TRUE(LSocket.Valid()) << "connect " << AHost << " port " << APort << ": " << std::strerror(LError);
  return LSocket;
}

// The in-test destination of CONNECT requests: accepts on a loopback port.
class TListener {
 public:
  explicit TListener(const std::string& AHost = "127.0.0.1") : FHost(AHost) {
    // Port 0 lets the kernel choose a free port at bind; getsockname below finds out which one it
    // was.
    TAddress LAddress = Loopback(AHost, 0);
    FSocket = TSocket(::socket(LAddress.Storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(0, ::bind(FSocket.Fd(), reinterpret_cast<sockaddr*>(&LAddress.Storage), LAddress.Length));
    // From here on the kernel completes connections by itself and queues them. A proxy can thus
    // connect and report success before the test, which runs in the same thread, gets round to
    // calling Accept.
    EXPECT_EQ(0, ::listen(FSocket.Fd(), 8));
    sockaddr_storage LBound{};
    socklen_t LLength = sizeof LBound;
    ::getsockname(FSocket.Fd(), reinterpret_cast<sockaddr*>(&LBound), &LLength);
    FPort = ntohs(LBound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&LBound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&LBound)->sin_port);
  }
  uint16_t Port() const { return FPort; }
  const std::string& Host() const { return FHost; }

  // Waits in poll first, because a plain accept would block the test for good if the proxy never
  // connects. On timeout the result is an invalid socket, which the caller has to check.
  TSocket Accept(std::chrono::milliseconds ATimeout = 5s) const {
    pollfd LFd{FSocket.Fd(), POLLIN, 0};
    if (::poll(&LFd, 1, static_cast<int>(ATimeout.count())) != 1) return TSocket();
    return TSocket(::accept4(FSocket.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string FHost;
  TSocket FSocket;
  uint16_t FPort = 0;
};

// Two distinct TCP ports that were free a moment ago.
std::pair<uint16_t, uint16_t> TwoFreePorts() {
  // Both listeners are open at the same time, so the kernel cannot hand out one port twice. They
  // close on return, which frees the ports for the daemon but also for any other process.
  TListener LFirst, LSecond;
  return {LFirst.Port(), LSecond.Port()};
}

// Bytes written on either side of an established tunnel arrive on the other.
void ExpectRelays(const TSocket& AClient, const TListener& AListener) {
  // Call this only after the proxy has been asked to connect to AListener. A failed ASSERT leaves
  // this helper alone, not the calling test.
  TSocket LServer = AListener.Accept();
  ASSERT_TRUE(LServer.Valid()) << "the proxy never connected to the in-test listener";
  AClient.Send("ping from the client");
  // 20 is the length of the sent text, so the read ends as soon as all of it has arrived instead
  // of waiting for the timeout.
  EXPECT_EQ("ping from the client", LServer.Receive(20));
  LServer.Send("pong");
  EXPECT_EQ("pong", AClient.Receive(4));
}

// SOCKS 5 CONNECT request for a literal loopback address.
std::string Socks5Connect(const std::string& AHost, uint16_t APort) {
  std::string LRequest = Bytes({5, 1, 0});
  if (AHost.find(':') != std::string::npos) {
    in6_addr L6{};
    // inet_pton writes the address in network order, which is the order SOCKS wants, so the bytes
    // are copied unchanged: 16 of them after type 4, or 4 after type 1.
    inet_pton(AF_INET6, AHost.c_str(), &L6);
    LRequest += Bytes({4}) + std::string(reinterpret_cast<const char*>(&L6), 16);
  } else {
    in_addr L4{};
    inet_pton(AF_INET, AHost.c_str(), &L4);
    LRequest += Bytes({1}) + std::string(reinterpret_cast<const char*>(&L4), 4);
  }
  return LRequest + BigEndian16(APort);
}

// Each field follows its length in a single byte, so neither may exceed 255 characters. "alice"
// and "s3cret" give 01 05 alice 06 s3cret; an empty password still sends its length byte 0.
std::string Rfc1929(const std::string& AUser, const std::string& APassword) {
  return Bytes({1, static_cast<int>(AUser.size())}) + AUser + Bytes({static_cast<int>(APassword.size())}) +
         APassword;
}

void ReportStartup(const char* AWhat, const TPeerDaemon& ADaemon) {
  std::cout << "[ startup  ] " << AWhat << " listened after " << ADaemon.StartupMs() << " ms\n";
  ::testing::Test::RecordProperty(std::string(AWhat) + "_startup_ms", std::to_string(ADaemon.StartupMs()));
}

// One kind of daemon, for the cases that hold for every kind.
struct TDaemonKind {
  const char* Name;
  const char* Script;
  const char* User;
  // Every call starts a new daemon, and the caller owns it.
  std::function<std::unique_ptr<TPeerDaemon>()> Start;
  // The casts in these functions are unchecked, so pass only a daemon made by Start of the same
  // entry. The order matters: the stop test takes the first port, the safety net test the last.
  std::function<std::vector<uint16_t>(const TPeerDaemon&)> Ports;  // the SOCKS port last
};

std::vector<TDaemonKind> AllKinds() {
  return {
      {"tor", "tor.sh", "debian-tor", [] { return std::make_unique<TTorPeer>(); },
       [](const TPeerDaemon& D) {
         auto& T = static_cast<const TTorPeer&>(D);
         return std::vector<uint16_t>{T.ControlPort(), T.SocksPort()};
       }},
      {"dante socks4+5-noauth", "dante.sh", "exitwatch-dante",
       [] { return std::make_unique<TDantePeer>(TDanteMode::Socks4And5NoAuth); },
       [](const TPeerDaemon& D) { return std::vector<uint16_t>{static_cast<const TDantePeer&>(D).Port()}; }},
      {"dante socks5-userpass", "dante.sh", "exitwatch-dante",
       [] { return std::make_unique<TDantePeer>(TDanteMode::Socks5UserPass); },
       [](const TPeerDaemon& D) { return std::vector<uint16_t>{static_cast<const TDantePeer&>(D).Port()}; }},
      {"microsocks", "microsocks.sh", "exitwatch-msocks", [] { return std::make_unique<TMicrosocksPeer>(); },
       [](const TPeerDaemon& D) {
         return std::vector<uint16_t>{static_cast<const TMicrosocksPeer&>(D).Port()};
       }},
      {"microsocks -u/-P", "microsocks.sh", "exitwatch-msocks",
       [] {
         TMicrosocksPeer::TOptions LOptions;
         LOptions.Auth = true;
         return std::make_unique<TMicrosocksPeer>(LOptions);
       },
       [](const TPeerDaemon& D) {
         return std::vector<uint16_t>{static_cast<const TMicrosocksPeer&>(D).Port()};
       }},
  };
}

// The last line of a PROTOCOLINFO reply. The lines before it start with "250-" and also end in
// "\r\n", so waiting for the line end alone could stop after the first of them.
const std::string PROTOCOLINFO_END = "250 OK\r\n";

}  // namespace

TEST(TorPeer, ControlPortTakesTheGivenPortsAndPassword) {
  const auto [LControl, LSocks] = TwoFreePorts();
  TTorPeer LTor(TTorPeer::TOptions{.ControlPort = LControl, .SocksPort = LSocks, .Password = "pass"});
  ReportStartup("tor", LTor);
  EXPECT_EQ(LControl, LTor.ControlPort());
  EXPECT_EQ(LSocks, LTor.SocksPort());
  EXPECT_EQ("pass", LTor.Password());

  TSocket LControlConn = Connect("127.0.0.1", LControl);
  LControlConn.Send("PROTOCOLINFO 1\r\n");
  std::string LInfo = LControlConn.ReceiveUntil(PROTOCOLINFO_END);
  // rfind with position 0 can match only at the start of the text, so a result of 0 means "begins
  // with".
  EXPECT_EQ(0u, LInfo.rfind("250-PROTOCOLINFO 1\r\n", 0)) << LInfo;
  EXPECT_NE(std::string::npos, LInfo.find("250-AUTH METHODS=HASHEDPASSWORD")) << LInfo;
  LControlConn.Send("AUTHENTICATE \"pass\"\r\n");
  EXPECT_EQ("250 OK\r\n", LControlConn.ReceiveUntil("\r\n"));

  // Checked here on their own, so that no edit of tor.sh can drop the lines
  // that keep tor off the public network unnoticed.
  std::ifstream LTorrcFile(LTor.StateDir() + "/torrc");
  std::stringstream LTorrc;
  LTorrc << LTorrcFile.rdbuf();
  // The list holds two lines, as the last two literals join into one. The newline on either side
  // demands a whole line, so a commented-out or extended one does not count. The DirAuthority line
  // replaces tor's built-in directory authorities with a single one on loopback.
  for (const char* LLine :
       {"UseDefaultFallbackDirs 0",
        "DirAuthority offline orport=1 no-v2 v3ident=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA "
        "127.0.0.1:1 BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"})
    EXPECT_NE(std::string::npos, LTorrc.str().find(std::string("\n") + LLine + "\n")) << LLine;

  // A wrong password must be refused, or the hashed password never reached tor.
  TSocket LWrong = Connect("127.0.0.1", LControl);
  // Needs its own connection, because the first one is already authenticated.
  LWrong.Send("AUTHENTICATE \"not the password\"\r\n");
  EXPECT_EQ(0u, LWrong.ReceiveUntil("\r\n").rfind("515 ", 0));
}

TEST(TorPeer, PicksPortsAndPasswordAndTheSocksPortGreets) {
  TTorPeer LTor;
  ASSERT_FALSE(LTor.Password().empty());
  EXPECT_NE(LTor.ControlPort(), LTor.SocksPort());

  TSocket LSocks = Connect("127.0.0.1", LTor.SocksPort());
  // Version 5, one method offered, method 0 (no authentication). The expected answer 05 00 accepts
  // it.
  LSocks.Send(Bytes({5, 1, 0}));
  EXPECT_EQ(Hex(Bytes({5, 0})), Hex(LSocks.Receive(2)));

  TSocket LControl = Connect("127.0.0.1", LTor.ControlPort());
  LControl.Send("AUTHENTICATE \"" + LTor.Password() + "\"\r\n");
  EXPECT_EQ("250 OK\r\n", LControl.ReceiveUntil("\r\n"));
  // Offline by construction: bootstrapping starts and never gets past 0%.
  const std::string LLog = LTor.ReadLog();
  // Counts the matches so that a log without any bootstrap message fails below, instead of passing
  // because the loop never ran.
  int LSteps = 0;
  for (size_t P = LLog.find("Bootstrapped "); P != std::string::npos; P = LLog.find("Bootstrapped ", P + 1)) {
    ++LSteps;
    // "Bootstrapped 0%" has 15 characters. A later step such as "Bootstrapped 10%" is cut to
    // "Bootstrapped 10" and differs.
    EXPECT_EQ("Bootstrapped 0%", LLog.substr(P, 15));
  }
  EXPECT_GT(LSteps, 0) << LLog;
}

TEST(DantePeer, NoAuthPortSpeaksSocks5AndSocks4) {
  TDantePeer LDante(TDanteMode::Socks4And5NoAuth);
  ReportStartup("dante socks4+5-noauth", LDante);

  struct TCase {
    const char* Proxy;
    const char* Destination;
    int AddressType;
  };
  // One daemon serves both cases, reached once over IPv4 and once over IPv6, with a destination of
  // the same family.
  for (const TCase& C : {TCase{"127.0.0.1", "127.0.0.1", 1}, TCase{"::1", "::1", 4}}) {
    SCOPED_TRACE(std::string("SOCKS 5 via ") + C.Proxy + " to " + C.Destination);
    TListener LDestination(C.Destination);
    TSocket LClient = Connect(C.Proxy, LDante.Port());
    LClient.Send(Bytes({5, 1, 0}));
    ASSERT_EQ(Hex(Bytes({5, 0})), Hex(LClient.Receive(2)));
    LClient.Send(Socks5Connect(C.Destination, LDestination.Port()));
    // The reply is 4 bytes of header, the address and a 2-byte port: 4 + 4 + 2 = 10 for IPv4, 4 +
    // 16 + 2 = 22 for IPv6. The exact size matters, because bytes left unread would end up in
    // front of the relayed "pong".
    const size_t LReplySize = C.AddressType == 1 ? 10 : 22;
    std::string LReply = LClient.Receive(LReplySize);
    ASSERT_EQ(LReplySize, LReply.size()) << Hex(LReply);
    EXPECT_EQ(Hex(Bytes({5, 0, 0, C.AddressType})), Hex(LReply.substr(0, 4)));
    ExpectRelays(LClient, LDestination);
  }

  SCOPED_TRACE("SOCKS 4 CONNECT");
  TListener LDestination;
  TSocket LClient = Connect("127.0.0.1", LDante.Port());
  // SOCKS 4 puts the port before the address and ends the user name with a zero byte. That byte is
  // added separately, because appending a literal leaves out its terminator.
  LClient.Send(Bytes({4, 1}) + BigEndian16(LDestination.Port()) + Bytes({127, 0, 0, 1}) + "exitwatch" +
               Bytes({0}));
  std::string LReply = LClient.Receive(8);
  ASSERT_EQ(8u, LReply.size()) << Hex(LReply);
  // A SOCKS 4 reply starts with 0, not with the version; 0x5a means the request was granted. The
  // other six bytes are not compared.
  EXPECT_EQ(Hex(Bytes({0, 0x5a})), Hex(LReply.substr(0, 2)));
  ExpectRelays(LClient, LDestination);
}

TEST(DantePeer, UserPassPortChecksRfc1929Credentials) {
  TDantePeer LDante(TDanteMode::Socks5UserPass);
  ReportStartup("dante socks5-userpass", LDante);
  ASSERT_FALSE(LDante.User().empty());
  ASSERT_FALSE(LDante.Password().empty());

  struct TCase {
    std::string Password;
    std::string Status;
  };
  // Status 0 accepts the credentials. The wrong passwords are the right one with a letter added,
  // which a comparison of the beginning alone would let through, and an empty one.
  for (const TCase& C : {TCase{LDante.Password(), Bytes({1, 0})},
                         TCase{LDante.Password() + "x", Bytes({1, 1})}, TCase{"", Bytes({1, 1})}}) {
    SCOPED_TRACE("password '" + C.Password + "'");
    TSocket LClient = Connect("127.0.0.1", LDante.Port());
    LClient.Send(Bytes({5, 1, 2}));
    ASSERT_EQ(Hex(Bytes({5, 2})), Hex(LClient.Receive(2)));
    LClient.Send(Rfc1929(LDante.User(), C.Password));
    EXPECT_EQ(Hex(C.Status), Hex(LClient.Receive(2)));
  }

  // Without credentials nothing is acceptable on this port.
  TSocket LNoAuth = Connect("127.0.0.1", LDante.Port());
  // Offers only method 0. The answer 0xff means that none of the offered methods is acceptable.
  LNoAuth.Send(Bytes({5, 1, 0}));
  EXPECT_EQ(Hex(Bytes({5, 0xff})), Hex(LNoAuth.Receive(2)));

  // Authenticated, the port relays.
  TListener LDestination;
  TSocket LClient = Connect("127.0.0.1", LDante.Port());
  // Greeting and credentials go out in one write, so the daemon must keep the bytes that follow
  // the greeting. Its two answers, 05 02 and 01 00, may come together or apart; Receive(4) gathers
  // both.
  LClient.Send(Bytes({5, 1, 2}) + Rfc1929(LDante.User(), LDante.Password()));
  ASSERT_EQ(Hex(Bytes({5, 2, 1, 0})), Hex(LClient.Receive(4)));
  LClient.Send(Socks5Connect("127.0.0.1", LDestination.Port()));
  // The last two bytes are a port that is not known beforehand, so all 10 are read but only the
  // first 8 compared.
  EXPECT_EQ(Hex(Bytes({5, 0, 0, 1, 127, 0, 0, 1})), Hex(LClient.Receive(10).substr(0, 8)));
  ExpectRelays(LClient, LDestination);
}

TEST(MicrosocksPeer, AnswersWithAndWithoutCredentials) {
  TMicrosocksPeer LOpen;
  TMicrosocksPeer LAuth(TMicrosocksPeer::TOptions{.Auth = true, .User = "alice", .Password = "s3cret"});
  ReportStartup("microsocks", LOpen);
  ReportStartup("microsocks -u/-P", LAuth);
  EXPECT_EQ("alice", LAuth.User());
  EXPECT_EQ("s3cret", LAuth.Password());

  struct TCase {
    const char* What;
    const TMicrosocksPeer* Daemon;
    // Empty Credentials mean that the exchange is over after the greeting and its reply.
    std::string Greeting, GreetingReply, Credentials, CredentialsReply;
    bool Relays;
  };
  const std::vector<TCase> LCases = {
      {"no auth", &LOpen, Bytes({5, 1, 0}), Bytes({5, 0}), "", "", true},
      {"right password", &LAuth, Bytes({5, 1, 2}), Bytes({5, 2}), Rfc1929("alice", "s3cret"), Bytes({1, 0}),
       true},
      {"wrong password", &LAuth, Bytes({5, 1, 2}), Bytes({5, 2}), Rfc1929("alice", "s3crex"), Bytes({1, 2}),
       false},
      {"no credentials offered", &LAuth, Bytes({5, 1, 0}), Bytes({5, 0xff}), "", "", false},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    TSocket LClient = Connect("127.0.0.1", C.Daemon->Port());
    LClient.Send(C.Greeting);
    // A mismatch here ends the whole test, so the cases after it do not run.
    ASSERT_EQ(Hex(C.GreetingReply), Hex(LClient.Receive(2)));
    if (!C.Credentials.empty()) {
      LClient.Send(C.Credentials);
      ASSERT_EQ(Hex(C.CredentialsReply), Hex(LClient.Receive(2)));
    }
    // Refused clients stop here, before any destination is set up for them.
    if (!C.Relays) continue;
    TListener LDestination;
    LClient.Send(Socks5Connect("127.0.0.1", LDestination.Port()));
    // microsocks reports an all-zero address and port, so unlike with dante the full reply can be
    // compared.
    EXPECT_EQ(Hex(Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})), Hex(LClient.Receive(10)));
    ExpectRelays(LClient, LDestination);
  }
}

TEST(PeerDaemons, RunAsTheirOwnUserAndListenOnLoopbackOnly) {
  for (const TDaemonKind& K : AllKinds()) {
    SCOPED_TRACE(K.Name);
    auto LDaemon = K.Start();
    const long LUid = ProcessUid(LDaemon->Pid());
    // Checked apart from the next line, so that a daemon running as root fails whatever uid the
    // expected user has.
    EXPECT_NE(0, LUid);
    EXPECT_EQ(UserUid(K.User), LUid);
    for (uint16_t LPort : K.Ports(*LDaemon)) {
      std::vector<std::string> LAddresses = ListeningAddresses(LPort);
      // Without this check an empty list would skip the loop below and the test would pass with
      // nothing listening.
      EXPECT_FALSE(LAddresses.empty()) << "nothing listens on port " << LPort;
      for (const std::string& A : LAddresses)
        EXPECT_TRUE(IsLoopbackHex(A)) << "port " << LPort << " on " << A;
    }
  }
}

TEST(PeerDaemons, StopEndsTheProcessAndASecondCycleWorks) {
  for (const TDaemonKind& K : AllKinds()) {
    SCOPED_TRACE(K.Name);
    // The second round shows that nothing left behind by the first one prevents a new start.
    for (int LCycle = 1; LCycle <= 2; ++LCycle) {
      SCOPED_TRACE("cycle " + std::to_string(LCycle));
      auto LDaemon = K.Start();
      const uint16_t LPort = K.Ports(*LDaemon).front();
      // Kept before Stop, because the directory's removal is checked afterwards and the script
      // needs the path once more.
      const std::string LStateDir = LDaemon->StateDir();
      ASSERT_TRUE(LDaemon->Running());
      EXPECT_TRUE(Connect("127.0.0.1", LPort).Valid());

      LDaemon->Stop();
      EXPECT_FALSE(LDaemon->Running());
      EXPECT_FALSE(std::filesystem::exists(LStateDir));
      int LError = 0;
      EXPECT_FALSE(TryConnect("127.0.0.1", LPort, &LError).Valid());
      // Only a refusal shows that the port has no listener; a connect can also fail for other
      // reasons, such as a timeout.
      EXPECT_EQ(ECONNREFUSED, LError) << std::strerror(LError);
      // Stopping what has stopped is no error, in the object and in the script.
      EXPECT_NO_THROW(LDaemon->Stop());
      // The state directory should be gone by now, so this runs the script's stop on a path that
      // no longer exists.
      TProcessRun LAgain = RunPeerScript(K.Script, {"stop", LStateDir}, 30s);
      EXPECT_TRUE(LAgain.Succeeded()) << LAgain.Describe();
    }
  }
}

TEST(PeerDaemons, ADaemonEndsWithTheProcessThatStartedIt) {
  // The wrapper shell is the owner: it exits as soon as the script returns,
  // as a crashed test would, without ever running stop.
  TProcessRun LRun =
      RunProcess({"bash", "-c", "OWNER_PID=$$ bash \"$0\" start", PeerScriptDir() + "/microsocks.sh"}, 60s);
  // In the command above, bash -c passes the script path as $0, and the wrapper expands $$ to its
  // own process id before the script starts.
  ASSERT_TRUE(LRun.Succeeded()) << LRun.Describe();
  auto LValues = ParseKeyValues(LRun.Out);
  // A key the script did not print yields an empty string, on which stol throws, and that fails
  // the test.
  const pid_t LPid = static_cast<pid_t>(std::stol(LValues["PID"]));
  // A process id can be given to a new process once the old one has ended. Together with the start
  // time it names exactly one process.
  const unsigned long long LStart = std::stoull(LValues["PID_START"]);
  const std::string LStateDir = LValues["STATE_DIR"];

  // The clean-up runs on its own after the wrapper has gone, so the test polls for up to 10 s
  // until both the process and its directory have disappeared.
  const auto LDeadline = std::chrono::steady_clock::now() + 10s;
  while ((ProcessAlive(LPid, LStart) || std::filesystem::exists(LStateDir)) &&
         std::chrono::steady_clock::now() < LDeadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ProcessAlive(LPid, LStart));
  EXPECT_FALSE(std::filesystem::exists(LStateDir));
  // Reached with a live daemon only when the test has already failed; stops it so that it does not
  // linger after the run.
  if (ProcessAlive(LPid, LStart)) RunPeerScript("microsocks.sh", {"stop", LStateDir}, 30s);
}

TEST(PeerScripts, AFailedStartThrowsWithTheScriptsOutput) {
  // Stays open for the whole test, so its port is still taken when microsocks tries to bind it.
  TListener LBusy;
  TMicrosocksPeer::TOptions LOptions;
  LOptions.Port = LBusy.Port();
  try {
    TMicrosocksPeer LDaemon(LOptions);
    // Reached only if the constructor did not throw. An exception of another type is not caught
    // here and fails the test as well.
    FAIL() << "microsocks started on a port that is taken";
  } catch (const EPeerError& E) {
    const std::string LText = E.what();
    EXPECT_NE(std::string::npos, LText.find("exit code 1")) << LText;
    EXPECT_NE(std::string::npos,
              LText.find("microsocks did not come up on port " + std::to_string(LBusy.Port())))
        << LText;
  }

  // Here the script is run directly, so the refused mode shows up as an exit code and error text
  // instead of an exception.
  TProcessRun LUsage = RunPeerScript("dante.sh", {"start", "socks6"}, 30s);
  EXPECT_EQ(1, LUsage.ExitCode);
  EXPECT_NE(std::string::npos, LUsage.Err.find("not 'socks6'")) << LUsage.Describe();
}

TEST(PeerScripts, AStuckProgramIsEndedWithItsChildren) {
  const auto LBegin = std::chrono::steady_clock::now();
  TProcessRun LRun =
      RunProcess({"bash", "-c", "sleep 30 & echo $! $(cut -d' ' -f22 /proc/$!/stat); wait"}, 500ms);
  // The limit lies between the 500 ms timeout and the 30 s sleep, so a run that waits for the
  // sleeping child fails.
  EXPECT_LT(std::chrono::steady_clock::now() - LBegin, 5s);
  EXPECT_TRUE(LRun.TimedOut);
  EXPECT_FALSE(LRun.Succeeded());
  // The shell printed its child's process id and start time (field 22 of its stat file) before it
  // was stopped, so output from before the timeout must be kept.
  std::istringstream LChild(LRun.Out);
  pid_t LPid = 0;
  unsigned long long LStart = 0;
  ASSERT_TRUE(LChild >> LPid >> LStart) << LRun.Describe();
  // The child may take a moment to disappear. Waiting 5 s at most stays well short of the 30 s
  // after which sleep would end by itself.
  const auto LDeadline = std::chrono::steady_clock::now() + 5s;
  while (ProcessAlive(LPid, LStart) && std::chrono::steady_clock::now() < LDeadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ProcessAlive(LPid, LStart)) << "the script's child outlived the timeout";
}

TEST(PeerSafetyNet, RejectsAndCountsOnlyTheDaemonUsersPacketsBeyondLoopback) {
  auto LResult = RunSafetyNetSelfTest();
  if (LResult["SELFTEST"] == "unavailable") GTEST_SKIP() << LResult["REASON"];
  ASSERT_EQ("ran", LResult["SELFTEST"]);
  struct TCase {
    const char* Attempt;
    const char* Outcome;
  };
  // The cases vary user and destination separately: root gets past loopback, the daemon user
  // reaches loopback, and only the daemon user going beyond it is refused. A missing result reads
  // as an empty string and fails too.
  for (const TCase& C : {TCase{"ROOT_OTHER4", "connected"}, TCase{"ROOT_OTHER6", "connected"},
                         TCase{"USER_LOOPBACK4", "connected"}, TCase{"USER_LOOPBACK6", "connected"},
                         TCase{"USER_OTHER4", "refused"}, TCase{"USER_OTHER6", "refused"}})
    EXPECT_EQ(C.Outcome, LResult[C.Attempt]) << C.Attempt;
  // One SYN per refused attempt, answered by a reset instead of retried.
  EXPECT_EQ("2", LResult["BLOCKED"]);
}

TEST(PeerSafetyNet, ConfinesEveryDaemonUserAndNothingWasBlocked) {
  std::vector<std::unique_ptr<TPeerDaemon>> LDaemons;
  std::vector<TDaemonKind> LKinds = AllKinds();
  // All daemons stay up together, and LDaemons keeps the order of LKinds, because the loop below
  // uses one index for both.
  for (const TDaemonKind& K : LKinds) LDaemons.push_back(K.Start());
  TSafetyNet LNet = ReadSafetyNet();
  if (!LNet.Active) {
    // If the rules cannot be used, no daemon may claim to have been started under them.
    for (const auto& D : LDaemons) EXPECT_FALSE(D->SafetyNetOn()) << "a start saw nftables working";
    GTEST_SKIP() << "nftables cannot be used on this machine: " << LNet.Reason;
  }
  for (size_t I = 0; I < LKinds.size(); ++I) {
    SCOPED_TRACE(LKinds[I].Name);
    EXPECT_TRUE(LDaemons[I]->SafetyNetOn());
    const unsigned LUid = static_cast<unsigned>(ProcessUid(LDaemons[I]->Pid()));
    EXPECT_NE(LNet.Uids.end(), std::find(LNet.Uids.begin(), LNet.Uids.end(), LUid)) << "uid " << LUid;
    // Exercise each one, so that a daemon reaching out on first use would show.
    TSocket LClient = Connect("127.0.0.1", LKinds[I].Ports(*LDaemons[I]).back());
    // Offers both no authentication (0) and user/password (2), so every kind finds a method it
    // accepts. Which one it picks depends on the kind, so only the version byte of the reply is
    // compared.
    LClient.Send(Bytes({5, 2, 0, 2}));
    EXPECT_EQ("05", Hex(LClient.Receive(2).substr(0, 1)));
  }
  // Destroys the daemons before the counter is read, so that packets sent while they shut down are
  // counted too.
  LDaemons.clear();
  // The counter covers every run on this machine: any packet a daemon user
  // ever sent beyond loopback (and that the table rejected) shows here.
  EXPECT_EQ(0u, ReadSafetyNet().BlockedPackets)
      << "a peer daemon tried to reach past loopback: see the daemon logs, then tests/peers/nft.sh reset";
}
