// The shared control connection against a real (offline) tor in each of its
// login set-ups, over TCP and over a control socket, and exitwatch-cli's
// renewal against Tor's rate limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppResourceStrings.h"
#include "MessageOf.h"
#include "Peers.h"
#include "TorController.h"
#include "TorExitLookup.h"
#include "TorLogin.h"
#include "TorWatcher.h"

namespace {

using namespace std::chrono_literals;
using peers::TTorAuth;
using peers::TTorPeer;
using TClock = std::chrono::steady_clock;

std::string FailureOf(const std::function<void()>& ACall) {
  return MessageOf(ACall, "(none)");
}

TTorAddress TcpAddress(const TTorPeer& ATor) {
  TTorAddress LAddress;
  LAddress.Host = "127.0.0.1";
  LAddress.Port = ATor.ControlPort();
  return LAddress;
}

TTorAddress SocketAddress(const TTorPeer& ATor) {
  TTorAddress LAddress;
  LAddress.SocketPath = ATor.ControlSocketPath();
  return LAddress;
}

const char* LoginName(TTorLogin ALogin) {
  switch (ALogin) {
    case TTorLogin::tlPassword:
      return "password";
    case TTorLogin::tlSafeCookie:
      return "safe cookie";
    case TTorLogin::tlNull:
      return "none needed";
    default:
      return "not logged in";
  }
}

// Logs in at AAddress and proves it with a command that Tor answers only
// after a login; returns the login road taken, or the failure.
std::string LogIn(const TTorAddress& AAddress, const std::string& APassword) {
  TTorController LTor(AAddress);
  std::string LResult;
  try {
    LTor.Connect();
    LTor.Authenticate(APassword);
    const std::string LVersion = LTor.GetInfo("version");
    LResult = LoginName(LTor.Login());
    if (LVersion.compare(0, 4, "0.4.") != 0) LResult += ", but version " + LVersion;
  } catch (const Exception& E) {
    LResult = E.Message();
  }
  return LResult;
}

// A relay between a client and tor's control port that hides SAFECOOKIE
// from PROTOCOLINFO, as a listener that only pretends to be Tor could.
class THidingRelay {
 public:
  explicit THidingRelay(std::uint16_t ATorPort) : FTorPort(ATorPort) {
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t LLength = sizeof(LAddr);
    if (bind(FListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) == 0 &&
        listen(FListener, 1) == 0 &&
        getsockname(FListener, reinterpret_cast<sockaddr*>(&LAddr), &LLength) == 0)
      FPort = ntohs(LAddr.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~THidingRelay() {
    FStop = true;
    FThread.join();
    close(FListener);
  }
  std::uint16_t Port() const { return FPort; }

 private:
  void Run() {
    pollfd LWait{FListener, POLLIN, 0};
    while (!FStop && poll(&LWait, 1, 50) <= 0) {
    }
    if (FStop) return;
    const int LClient = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    const int LTor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_port = htons(FTorPort);
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (LClient >= 0 && connect(LTor, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) == 0) {
      std::string LFromTor;
      while (!FStop) {
        pollfd LFds[2] = {{LClient, POLLIN, 0}, {LTor, POLLIN, 0}};
        if (poll(LFds, 2, 50) <= 0) continue;
        char LBuffer[4096];
        if (LFds[0].revents) {
          const ssize_t N = recv(LClient, LBuffer, sizeof(LBuffer), 0);
          if (N <= 0 || send(LTor, LBuffer, static_cast<size_t>(N), MSG_NOSIGNAL) != N) break;
        }
        if (LFds[1].revents) {
          const ssize_t N = recv(LTor, LBuffer, sizeof(LBuffer), 0);
          if (N <= 0) break;
          LFromTor.append(LBuffer, static_cast<size_t>(N));
          // Whole lines only, so that the text is never split.
          const size_t LEnd = LFromTor.rfind('\n');
          if (LEnd == std::string::npos) continue;
          std::string LLines = LFromTor.substr(0, LEnd + 1);
          LFromTor.erase(0, LEnd + 1);
          const size_t LAt = LLines.find("METHODS=COOKIE,SAFECOOKIE");
          if (LAt != std::string::npos) LLines.replace(LAt, 25, "METHODS=COOKIE");
          if (send(LClient, LLines.data(), LLines.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(LLines.size()))
            break;
        }
      }
    }
    if (LClient >= 0) close(LClient);
    close(LTor);
  }

  std::uint16_t FTorPort;
  std::uint16_t FPort = 0;
  int FListener = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace

// Every login set-up of tor, reached over TCP and over its control socket:
// the road each one takes, and the refusals that say what to do.
TEST(TorControllerPeer, EveryLoginRoadOverTcpAndTheControlSocket) {
  struct TAttempt {
    bool WithPassword;  // the tor's password, or none
    std::string Result;
  };
  struct TCase {
    const char* Name;
    TTorAuth Auth;
    std::vector<TAttempt> Attempts;
  };
  const std::string LNeedsPassword =
      " accepts only a password. Set ControlPassword (the environment variable EXITWATCH_CONTROL_PASSWORD or "
      "the settings file) to Tor's control password.";
  const TCase LCases[] = {
      {"password only", TTorAuth::Password, {{true, "password"}, {false, "%ADDRESS%" + LNeedsPassword}}},
      {"cookie only", TTorAuth::Cookie, {{false, "safe cookie"}}},
      {"both", TTorAuth::Both, {{true, "password"}, {false, "safe cookie"}}},
      {"none", TTorAuth::None, {{false, "none needed"}}},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TTorPeer::TOptions LOptions;
    LOptions.Auth = LCase.Auth;
    LOptions.ControlSocket = true;
    TTorPeer LTor(LOptions);
    // The socket sits in a directory only tor's user may enter.
    const std::string LSocket = LTor.ControlSocketPath();
    struct stat LStat;
    ASSERT_EQ(0, stat(LSocket.substr(0, LSocket.rfind('/')).c_str(), &LStat));
    EXPECT_EQ(0700u, LStat.st_mode & 07777);
    ASSERT_EQ(0, stat(LSocket.c_str(), &LStat));
    EXPECT_TRUE(S_ISSOCK(LStat.st_mode));
    for (const TTorAddress& LAddress : {TcpAddress(LTor), SocketAddress(LTor)}) {
      SCOPED_TRACE(LAddress.Text());
      for (const TAttempt& LAttempt : LCase.Attempts) {
        std::string LExpected = LAttempt.Result;
        if (LExpected.compare(0, 9, "%ADDRESS%") == 0)
          LExpected = "Tor's control port at " + LAddress.Text() + LExpected.substr(9);
        EXPECT_EQ(LExpected, LogIn(LAddress, LAttempt.WithPassword ? LTor.Password() : std::string()));
      }
    }
    // A wrong password is refused with Tor's reason.
    const std::string LWrong =
        LCase.Auth == TTorAuth::Password
            ? "Password did not match HashedControlPassword value from configuration"
        : LCase.Auth == TTorAuth::Cookie
            ? "Wrong length on authentication cookie."
            : "Password did not match HashedControlPassword *or* authentication cookie.";
    if (LCase.Auth != TTorAuth::None) {
      EXPECT_EQ("Tor refused AUTHENTICATE: 515 Authentication failed: " + LWrong,
                LogIn(TcpAddress(LTor), "wxyz-wxyz"));
    }
  }
}

// Tor escapes a cookie path with blanks and non-ASCII letters; the login
// finds the file all the same, over TCP and over a socket in that directory.
TEST(TorControllerPeer, CookieAndSocketAtPathsWithBlanksAndNonAscii) {
  TTorPeer::TOptions LOptions;
  LOptions.Auth = TTorAuth::Cookie;
  LOptions.ControlSocket = true;
  LOptions.OddPaths = true;
  TTorPeer LTor(LOptions);
  ASSERT_NE(std::string::npos, LTor.CookieFile().find(" dir \xC3\xBC/")) << LTor.CookieFile();
  EXPECT_EQ("safe cookie", LogIn(TcpAddress(LTor), ""));
  EXPECT_EQ("safe cookie", LogIn(SocketAddress(LTor), ""));
  std::ifstream LIn(LTor.CookieFile(), std::ios::binary);
  const std::string LCookie((std::istreambuf_iterator<char>(LIn)), std::istreambuf_iterator<char>());
  EXPECT_EQ(LCookie, detail::ReadTorCookie(LTor.CookieFile(), false));
}

// Where Tor offers the cookie without the safe challenge, the cookie itself
// is the login.
// The plain cookie login would send whatever file the listener names, so it
// is refused, with the real tor's own cookie file behind the relay.
TEST(TorControllerPeer, PlainCookieLoginIsRefusedWhereSafeCookieIsNotOffered) {
  TTorPeer::TOptions LOptions;
  LOptions.Auth = TTorAuth::Cookie;
  TTorPeer LTor(LOptions);
  THidingRelay LRelay(LTor.ControlPort());
  ASSERT_NE(0, LRelay.Port());
  TTorAddress LAddress;
  LAddress.Host = "127.0.0.1";
  LAddress.Port = LRelay.Port();
  EXPECT_EQ(FormatArgs(RSTorControlPlainCookieRefused, "127.0.0.1:" + std::to_string(LRelay.Port())),
            LogIn(LAddress, ""));
}

// Our own SOCKS connection shows up among Tor's streams by its source
// address; offline, Tor gives up on it, and the lookup says so.
TEST(TorControllerPeer, OurSocksStreamIsFoundBySourceAddress) {
  TTorPeer::TOptions LOptions;
  LOptions.Auth = TTorAuth::None;
  TTorPeer LTor(LOptions);
  TTorController LControl(TcpAddress(LTor));
  LControl.Connect();
  LControl.Authenticate("");
  LControl.SetEvents({"STREAM"});

  const int LSocks = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_port = htons(LTor.SocksPort());
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(LSocks, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)));
  sockaddr_in LLocal{};
  socklen_t LLength = sizeof(LLocal);
  ASSERT_EQ(0, getsockname(LSocks, reinterpret_cast<sockaddr*>(&LLocal), &LLength));
  const std::string LSource = "127.0.0.1:" + std::to_string(ntohs(LLocal.sin_port));
  // SOCKS 5 without authentication, then CONNECT example.com:80 by name.
  const std::string LGreeting("\x05\x01\x00", 3);
  const std::string LConnect =
      std::string("\x05\x01\x00\x03\x0b", 5) + "example.com" + std::string("\x00\x50", 2);
  ASSERT_EQ(3, send(LSocks, LGreeting.data(), LGreeting.size(), MSG_NOSIGNAL));
  char LReply[2];
  ASSERT_EQ(2, recv(LSocks, LReply, 2, MSG_WAITALL));
  ASSERT_EQ(static_cast<ssize_t>(LConnect.size()),
            send(LSocks, LConnect.data(), LConnect.size(), MSG_NOSIGNAL));

  const std::string LFailure = FailureOf([&] { WaitForStreamCircuit(LControl, LSource, 10000); });
  close(LSocks);
  // "Tor's stream N from <source> ended (FAILED REASON=...) before ..."
  EXPECT_EQ(0u, LFailure.find("Tor's stream ")) << LFailure;
  EXPECT_NE(std::string::npos, LFailure.find(" from " + LSource + " ended (FAILED REASON=")) << LFailure;
  EXPECT_NE(std::string::npos, LFailure.find(") before it was attached to a circuit.")) << LFailure;

  // Another source address is never taken for ours.
  EXPECT_EQ("Tor reported no stream from 127.0.0.1:1 within 500 ms.",
            FailureOf([&] { WaitForStreamCircuit(LControl, "127.0.0.1:1", 500); }));
}

// Tor's country for an address comes from its GeoIP data; an offline tor
// has no circuits and no router entries to offer.
TEST(TorControllerPeer, TorsOwnViewFromItsGeoIPData) {
  char LTemplate[] = "/tmp/exitwatch-geoip-XXXXXX";
  const int LFd = mkstemp(LTemplate);
  ASSERT_GE(LFd, 0);
  close(LFd);
  // 127.0.0.1-127.0.0.14 and 127.0.0.15, as integers.
  std::ofstream(LTemplate) << "2130706433,2130706446,DE\n2130706447,2130706447,FR\n";
  TTorPeer::TOptions LOptions;
  LOptions.Auth = TTorAuth::None;
  LOptions.GeoIPFile = LTemplate;
  TTorPeer LTor(LOptions);
  unlink(LTemplate);
  TTorController LControl(TcpAddress(LTor));
  LControl.Connect();
  LControl.Authenticate("");
  EXPECT_EQ("de", LControl.GetInfo("ip-to-country/127.0.0.14"));
  EXPECT_EQ("fr", LControl.GetInfo("ip-to-country/127.0.0.15"));
  EXPECT_EQ("??", LControl.GetInfo("ip-to-country/127.0.0.20"));
  EXPECT_EQ("", LControl.GetInfo("circuit-status"));
  EXPECT_EQ("Tor does not list circuit 1 with its path in circuit-status.",
            FailureOf([&] { LookUpExit(LControl, "1"); }));
  const std::string LFP(40, 'A');
  EXPECT_EQ("", AddressOfRouterStatus(LControl.GetInfo("ns/id/" + LFP)));
}

// Two renewals within Tor's ten seconds: the second is delayed, says by how
// much, and its switch arrives when the delay is over. Through the real
// program, over the control socket with the cookie: Debian's set-up.
TEST(TorControllerPeer, RateLimitedRenewalReportsTheDelayThenTheSwitch) {
  TTorPeer::TOptions LOptions;
  LOptions.Auth = TTorAuth::Cookie;
  LOptions.ControlSocket = true;
  TTorPeer LTor(LOptions);
  TTorWatcher LWatcher(LTor.ControlPort(), TTorWatcher::CookieLogin(LTor.CookieFile()));
  ASSERT_TRUE(LWatcher.Ready()) << LWatcher.Error();

  char LPath[4096];
  const ssize_t LLength = readlink("/proc/self/exe", LPath, sizeof(LPath) - 1);
  ASSERT_GT(LLength, 0);
  std::string LCli(LPath, static_cast<size_t>(LLength));
  LCli = LCli.substr(0, LCli.rfind('/'));
  LCli = LCli.substr(0, LCli.rfind('/')) + "/exitwatch-cli";
  char LHome[] = "/tmp/exitwatch-home-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(LHome));
  const std::vector<std::string> LArgv = {"env",
                                          "-u",
                                          "EXITWATCH_CONTROL_PASSWORD",
                                          "XDG_CONFIG_HOME=" + std::string(LHome),
                                          "EXITWATCH_TOR_CONTROL_ADDRESS=unix:" + LTor.ControlSocketPath(),
                                          LCli,
                                          "--json",
                                          "renew"};

  const peers::TProcessRun LFirst = peers::RunProcess(LArgv, 30s);
  ASSERT_EQ(0, LFirst.ExitCode) << LFirst.Describe();
  EXPECT_TRUE(LWatcher.SawNewnym(5000));
  // A fresh tor has had no NEWNYM yet, so the first one takes effect at once.
  EXPECT_EQ("{\"switched\":true,\"delay_seconds\":0}\n", LFirst.Out);

  const auto LStart = TClock::now();
  const peers::TProcessRun LSecond = peers::RunProcess(LArgv, 30s);
  const auto LElapsed = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - LStart).count();
  rmdir(LHome);
  ASSERT_EQ(0, LSecond.ExitCode) << LSecond.Describe();
  const std::string LPrefix = "{\"switched\":true,\"delay_seconds\":";
  ASSERT_EQ(0u, LSecond.Out.find(LPrefix)) << LSecond.Out;
  const int LDelay = std::atoi(LSecond.Out.c_str() + LPrefix.size());
  EXPECT_EQ(LPrefix + std::to_string(LDelay) + "}\n", LSecond.Out);
  EXPECT_GE(LDelay, 1);
  EXPECT_LE(LDelay, 10);
  EXPECT_EQ("Tor is delaying by " + std::to_string(LDelay) +
                " second(s): it takes at most one switch every 10 seconds. Waiting for the switch.\n",
            LSecond.Err);
  // The program waited for the switch, and no longer than it had to.
  EXPECT_GE(LElapsed, (LDelay - 1) * 1000);
  EXPECT_LE(LElapsed, LDelay * 1000 + 3000);
  EXPECT_TRUE(LWatcher.SawNewnym(2000));
}
