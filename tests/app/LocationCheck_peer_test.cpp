// The check's whole road through real SOCKS servers: dante in front of the
// geolocation stand-in (every answer of its table, as text in the message
// and the location) and an offline tor that can reach nothing. The window
// on the same road is in LocationCheckWindow_peer_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppPeers.h"
#include "ExitCheck.h"
#include "IdStack.h"
#include "LocationCheckSupport.h"
#include "LoopbackServer.h"
#include "Peers.h"
#include "TestNetwork.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using peers::TDantePeer;
using peers::TGeoServicePeer;
using peers::TTorPeer;
using testsupport::Dante;
using testsupport::Failed;
using testsupport::GeoService;
using testsupport::LastLogLine;
using testsupport::Shown;
using testsupport::TGeoSettingsScope;
using testsupport::TRecordingView;
using G = TGeoServicePeer;

// dante resolves it from the hosts file to 127.0.0.1, where the stand-in
// listens.
const char KServiceName[] = "localhost";
constexpr int KReadTimeout = 5000;

// The stand-in's request lines so far.
size_t LoggedRequests(const TGeoServicePeer& AService) {
  std::ifstream LLog(AService.LogFile());
  size_t LCount = 0;
  for (std::string LLine; std::getline(LLog, LLine);)
    if (LLine.find(" GET ") != std::string::npos) ++LCount;
  return LCount;
}

std::string EndOf(const std::string& AText, size_t ACount) {
  return AText.size() > ACount ? AText.substr(AText.size() - ACount) : AText;
}

}  // namespace

// Each answer of the stand-in, reached through dante by name: the exact
// texts shown, the request the service saw, and no name looked up here.
TEST(LocationCheckPeers, EachAnswerThroughDante) {
  TDantePeer& LDante = Dante();
  TGeoServicePeer& LService = GeoService();
  TGeoSettingsScope LSettings;
  struct TCase {
    const char* Token;
    const char* Behaviour;  // as the stand-in logs it
    std::vector<std::string> Expected;
  };
  const std::string KNotObject =
      "The geolocation service's answer is a JSON array; a JSON object with \"city\" "
      "and \"country\" was expected.";
  const std::string KEmpty =
      "The geolocation service's answer holds no JSON value; a JSON object with "
      "\"city\" and \"country\" was expected.";
  const TCase LCases[] = {
      {G::TokenCityAndCountry, "city-country", Shown("Location: Berlin, DE")},
      {G::TokenNoCity, "no-city", Shown("Location: , DE")},
      {G::TokenCountryNull, "country-null", Shown("Location: Berlin, ")},
      {G::TokenCountryNumber, "country-number", Shown("Location: Berlin, ")},
      // The letters as they are, raw or escaped, with a charset or without.
      {G::TokenNonAscii, "non-ascii", Shown("Location: M\xC3\xBCnchen, DE")},
      {G::TokenOutsideBmp, "outside-bmp", Shown("Location: Berlin \xF0\x9F\x90\xBB, DE")},
      {G::TokenNoCharset, "no-charset", Shown("Location: M\xC3\xBCnchen, DE")},
      {G::TokenEscaped, "escaped", Shown("Location: M\xC3\xBCnchen, DE")},
      {G::TokenEscapedOutsideBmp, "escaped-outside-bmp", Shown("Location: Berlin \xF0\x9F\x90\xBB, DE")},
      // dante's outgoing address is 127.0.0.1.
      {G::TokenBySource, "by-source", Shown("Location: Exitville-1, ZZ")},
      {G::TokenHtml, "html",
       Failed("the service answered a web page (text/html), not the JSON object with \"city\" and "
              "\"country\" that was asked for.")},
      {G::TokenNotFound, "not-found", Failed("HTTP/1.1 404 Not Found")},
      {G::TokenServerError, "server-error", Failed("HTTP/1.1 500 Internal Server Error")},
      {"0000000000ffff", "unknown-token", Failed("HTTP/1.1 403 Forbidden (check GeoServiceToken)")},
      {G::TokenEmpty, "empty", Failed(KEmpty)},
      {G::TokenArray, "array", Failed(KNotObject)},
      {G::TokenCloseMidBody, "close-mid-body",
       Failed("Connection closed before the end of the reply body (16 of 32 bytes)")},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Behaviour);
    LSettings.Set(KServiceName, LCase.Token);
    TRecordingView LView;
    const std::uint64_t LLookups = TIdStack::HostByNameCount();
    LView.Record(detail::CheckExitLocationAt("127.0.0.1", LDante.Port(), LService.Port(), KReadTimeout));
    EXPECT_EQ(LCase.Expected, LView.Calls);
    EXPECT_EQ(LLookups, TIdStack::HostByNameCount());
    const std::string LRequestLine =
        std::string(LCase.Behaviour) + " GET /?token=" + LCase.Token + " HTTP/1.1";
    EXPECT_EQ(LRequestLine, EndOf(LastLogLine(LService), LRequestLine.size()));
  }
}

// The program's own check: Tor's SOCKS port from the TorSocksAddress
// setting, read at every check, and the service on port 80. dante stands
// in for Tor, in front of the stand-in on port 80 of an address of its own
// (given as the host, which dante connects to). A setting that is no
// address shows its refusal, and nothing reaches the service.
TEST(LocationCheckPeers, ProgramCheckReachesTorAtTheSocksAddressSetting) {
  TDantePeer& LDante = Dante();
  TGeoServicePeer& LService = testnet::GeoServiceAt80();
  TGeoSettingsScope LSettings;
  LSettings.Set(LService.Address(), G::TokenCityAndCountry);
  const std::string LDanteAt = "127.0.0.1:" + std::to_string(LDante.Port());
  const std::string LForms = "Write it as host:port (for example 127.0.0.1:9050 or [::1]:9050).";
  const std::string LFromEnvironment =
      "TorSocksAddress from the environment variable EXITWATCH_TOR_SOCKS_ADDRESS ";
  const std::uint16_t LUnused = TLoopbackServer::UnusedPort();
  struct TCase {
    const char* Name;
    std::string Environment;  // empty: unset
    std::string File;         // the settings file's text
    std::vector<std::string> Expected;
  };
  const TCase LCases[] = {
      {"environment", LDanteAt, "", Shown("Location: Berlin, DE")},
      {"settings file", "", "TorSocksAddress=" + LDanteAt + "\n", Shown("Location: Berlin, DE")},
      {"environment over file", LDanteAt, "TorSocksAddress=127.0.0.1:1\n", Shown("Location: Berlin, DE")},
      {"no port", "127.0.0.1", "", Failed(LFromEnvironment + "has no port. " + LForms)},
      {"empty", "", "TorSocksAddress=\n",
       Failed("TorSocksAddress from settings file " + LSettings.FileName() + " is empty. " + LForms)},
      {"socket", "unix:/run/tor/socks", "",
       Failed(LFromEnvironment + "names a socket, but exitwatch reaches Tor's SOCKS port over TCP only. " +
              LForms)},
      {"nothing listens", "127.0.0.1:" + std::to_string(LUnused), "",
       Failed("Cannot connect to Tor's SOCKS port at 127.0.0.1:" + std::to_string(LUnused) +
              ": Connection refused. Is Tor running? Debian's tor listens on 127.0.0.1:9050; Tor Browser on "
              "127.0.0.1:9150. Set TorSocksAddress to choose.")},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    if (LCase.Environment.empty())
      unsetenv("EXITWATCH_TOR_SOCKS_ADDRESS");
    else
      LSettings.SetSocksAddress(LCase.Environment);
    LSettings.WriteFile(LCase.File);
    const size_t LBefore = LoggedRequests(LService);
    TRecordingView LView;
    LView.Record(CheckExit());
    EXPECT_EQ(LCase.Expected, LView.Calls);
    const bool LSucceeded = LCase.Expected.size() == 2;
    EXPECT_EQ(LBefore + (LSucceeded ? 1 : 0), LoggedRequests(LService));
    if (LSucceeded) {
      // The stand-in listens on port 80 alone.
      EXPECT_NE(std::string::npos,
                LastLogLine(LService).find(" city-country GET /?token=00000000000001 HTTP/1.1"));
    }
  }
}

// A service that stays silent ends the check after the read time-out with
// the library's own text; the connection is closed then, which ends the
// stand-in's wait as well.
TEST(LocationCheckPeers, SilentServiceEndsWithTheReadTimeOut) {
  TDantePeer& LDante = Dante();
  TGeoServicePeer& LService = GeoService();
  TGeoSettingsScope LSettings;
  LSettings.Set(KServiceName, G::TokenStall);
  TRecordingView LView;
  const auto LStart = std::chrono::steady_clock::now();
  LView.Record(detail::CheckExitLocationAt("127.0.0.1", LDante.Port(), LService.Port(), 1000));
  const auto LTook = std::chrono::steady_clock::now() - LStart;
  EXPECT_EQ(Failed("Read timed out."), LView.Calls);
  EXPECT_GE(LTook, 900ms);
  EXPECT_LT(LTook, 5s);
  EXPECT_NE(std::string::npos, LastLogLine(LService).find(" stall GET /?token=0000000000000c HTTP/1.1"));
  // The next check is a fresh connection and not disturbed by the first.
  LSettings.SetToken(G::TokenCityAndCountry);
  TRecordingView LNext;
  LNext.Record(detail::CheckExitLocationAt("127.0.0.1", LDante.Port(), LService.Port(), KReadTimeout));
  EXPECT_EQ(Shown("Location: Berlin, DE"), LNext.Calls);
}

// tor without circuits: the name goes to tor, which cannot reach it and
// answers with a SOCKS error after its SocksTimeout (1 s here); "localhost"
// it refuses at once. Nothing is looked up on this side.
TEST(LocationCheckPeers, OfflineTorGivesItsSocksError) {
  TTorPeer& LTor = peers::SharedDaemon<TTorPeer>("tor");
  TGeoSettingsScope LSettings;
  LSettings.Set("geo.example.org", G::TokenCityAndCountry);
  const std::uint64_t LLookups = TIdStack::HostByNameCount();
  TRecordingView LView;
  LView.Record(detail::CheckExitLocationAt("127.0.0.1", LTor.SocksPort(), KGeoServicePort, KReadTimeout));
  // tor sends either reply for an unreachable name.
  ASSERT_EQ(1u, LView.Calls.size());
  EXPECT_TRUE(LView.Calls == Failed("TTL expired.") || LView.Calls == Failed("General SOCKS server failure."))
      << LView.Calls[0];

  LSettings.SetHost("localhost");
  TRecordingView LLocal;
  LLocal.Record(detail::CheckExitLocationAt("127.0.0.1", LTor.SocksPort(), KGeoServicePort, KReadTimeout));
  EXPECT_EQ(Failed("General SOCKS server failure."), LLocal.Calls);
  EXPECT_EQ(LLookups, TIdStack::HostByNameCount());
}

namespace {

// strace attached to this very process (all its threads) for the life of
// the object, writing the network calls to a file.
class TNetworkTrace {
 public:
  TNetworkTrace() {
    char LName[] = "/tmp/exitwatch-trace-XXXXXX";
    const int LFd = mkstemp(LName);
    if (LFd >= 0) close(LFd);
    FFile = LName;
    const std::string LPid = std::to_string(getpid());
    std::vector<std::string> LArgs = {"strace", "-f", "-qq", "-e", "trace=network", "-o", FFile, "-p", LPid};
    std::vector<char*> LArgv;
    for (std::string& LArg : LArgs) LArgv.push_back(LArg.data());
    LArgv.push_back(nullptr);
    posix_spawn_file_actions_t LActions;
    posix_spawn_file_actions_init(&LActions);
    posix_spawn_file_actions_addopen(&LActions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&FPid, "strace", &LActions, nullptr, LArgv.data(), environ) != 0) FPid = 0;
    posix_spawn_file_actions_destroy(&LActions);
    // Attached once the kernel names a tracer for this process.
    const auto LDeadline = std::chrono::steady_clock::now() + 10s;
    while (FPid && !FAttached && std::chrono::steady_clock::now() < LDeadline) {
      std::ifstream LStatus("/proc/self/status");
      std::string LLine;
      while (std::getline(LStatus, LLine))
        if (LLine.rfind("TracerPid:", 0) == 0 && std::stoi(LLine.substr(10)) == FPid) FAttached = true;
      if (!FAttached) std::this_thread::sleep_for(10ms);
    }
  }
  ~TNetworkTrace() {
    Stop();
    unlink(FFile.c_str());
  }
  bool Attached() const { return FAttached; }

  // Detaches strace and returns what it wrote.
  std::string Stop() {
    if (FPid) {
      kill(FPid, SIGINT);
      int LStatus = 0;
      while (waitpid(FPid, &LStatus, 0) < 0 && errno == EINTR) {
      }
      FPid = 0;
    }
    std::ifstream LIn(FFile);
    std::stringstream LText;
    LText << LIn.rdbuf();
    return LText.str();
  }

 private:
  std::string FFile;
  pid_t FPid = 0;
  bool FAttached = false;
};

}  // namespace

// Seen from the system calls: the check's only connections go to the SOCKS
// port, and nothing is sent to a DNS port, whether the proxy is dante or
// tor.
TEST(LocationCheckPeers, NoDnsTrafficUnderStrace) {
  TDantePeer& LDante = Dante();
  TGeoServicePeer& LService = GeoService();
  TTorPeer& LTor = peers::SharedDaemon<TTorPeer>("tor");
  TGeoSettingsScope LSettings;
  TNetworkTrace LTrace;
  ASSERT_TRUE(LTrace.Attached()) << "strace could not attach (is strace installed?)";
  LSettings.Set(KServiceName, G::TokenCityAndCountry);
  TRecordingView LView;
  LView.Record(detail::CheckExitLocationAt("127.0.0.1", LDante.Port(), LService.Port(), KReadTimeout));
  LSettings.SetHost("geo.example.org");
  TRecordingView LTorView;
  LTorView.Record(detail::CheckExitLocationAt("127.0.0.1", LTor.SocksPort(), KGeoServicePort, KReadTimeout));
  const std::string LCalls = LTrace.Stop();
  EXPECT_EQ(Shown("Location: Berlin, DE"), LView.Calls);
  ASSERT_EQ(1u, LTorView.Calls.size());
  // The trace saw the checks' connections, so its silence on port 53 means
  // something.
  for (std::uint16_t LPort : {LDante.Port(), LTor.SocksPort()})
    EXPECT_NE(std::string::npos, LCalls.find("sin_port=htons(" + std::to_string(LPort) + ")")) << LCalls;
  EXPECT_EQ(std::string::npos, LCalls.find("htons(53)")) << LCalls;
  // Every connect goes to a SOCKS port. It may come from the connect
  // thread: the check's deadline bounds the connect too.
  std::istringstream LLines(LCalls);
  for (std::string LLine; std::getline(LLines, LLine);) {
    if (LLine.find(" connect(") == std::string::npos) continue;
    EXPECT_TRUE(LLine.find("htons(" + std::to_string(LDante.Port()) + ")") != std::string::npos ||
                LLine.find("htons(" + std::to_string(LTor.SocksPort()) + ")") != std::string::npos)
        << LLine;
  }
  // Nor was the resolver asked in another way (its netlink probe, nscd).
  EXPECT_EQ(std::string::npos, LCalls.find("AF_NETLINK")) << LCalls;
  EXPECT_EQ(std::string::npos, LCalls.find("nscd")) << LCalls;
}
