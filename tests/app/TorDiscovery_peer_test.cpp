// exitwatch-cli with no address settings at all against offline tors in the
// common set-ups, on the places where those listen: Debian's system tor
// (only the control socket /run/tor/control, SOCKS port 9050), Tor
// Browser's (9150/9151) and a tor of one's own with a password on 9051. The
// places are fixed, so a set-up whose places (or the ones tried before
// them) are taken on this machine is skipped with a message; nothing that
// this test did not start is touched.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "JSON.h"
#include "JSONParser.h"
#include "Peers.h"

namespace {

using peers::TGeoServicePeer;
using peers::TTorAuth;
using peers::TTorPeer;
using testsupport::RunCliHere;
using testsupport::ServiceAt;
using testsupport::TCliEnvironment;

const char KDebianSocket[] = "/run/tor/control";
constexpr int KStreamEventWait = 500;

// Why the TCP port APort on 127.0.0.1 cannot be used, or empty when it is
// free: something that listens on it, or on every address, keeps bind from
// taking it.
std::string PortTaken(std::uint16_t APort) {
  const int LSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (LSocket < 0) return std::strerror(errno);
  const int LOn = 1;
  setsockopt(LSocket, SOL_SOCKET, SO_REUSEADDR, &LOn, sizeof(LOn));
  sockaddr_in LAddress{};
  LAddress.sin_family = AF_INET;
  LAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  LAddress.sin_port = htons(APort);
  const bool LFree = bind(LSocket, reinterpret_cast<sockaddr*>(&LAddress), sizeof(LAddress)) == 0;
  const int LError = errno;
  close(LSocket);
  return LFree ? std::string() : "port " + std::to_string(APort) + ": " + std::strerror(LError);
}

// The places of APorts and the Debian socket that are taken, for the skip's
// message; empty when every one is free.
std::string Taken(const std::vector<std::uint16_t>& APorts, bool ASocket) {
  std::string LTaken;
  struct stat LStat;
  if (ASocket && lstat(KDebianSocket, &LStat) == 0) LTaken += std::string(KDebianSocket) + " exists; ";
  for (std::uint16_t LPort : APorts) {
    const std::string LWhy = PortTaken(LPort);
    if (!LWhy.empty()) LTaken += LWhy + "; ";
  }
  return LTaken;
}

const std::string KNote = "exitwatch-cli: TorControlAddress is not set; using Tor's control port at ";
const std::string KSocksNote = "exitwatch-cli: TorSocksAddress is not set; using Tor's SOCKS port at ";

// check through an offline tor fails at its SOCKS port, with its word that
// it has not bootstrapped.
bool IsOfflineFailure(const std::string& AError) {
  const std::string LNote = " Tor is not connected to the Tor network yet (bootstrapped 0%: Starting).";
  return AError == "Failed to retrieve location: TTL expired." + LNote ||
         AError == "Failed to retrieve location: General SOCKS server failure." + LNote;
}

struct TSetUp {
  const char* Name;
  std::string Control;  // what discovery must find
  std::string Socks;
};

// renew and check with no address settings: each finds AExpect's ports
// and says which, on standard error and in the JSON object.
void ExpectFound(const TSetUp& AExpect) {
  SCOPED_TRACE(AExpect.Name);
  const peers::TProcessRun LRenew = RunCliHere({"renew"}, ServiceAt(80, KStreamEventWait));
  EXPECT_EQ(0, LRenew.ExitCode) << LRenew.Err;
  EXPECT_EQ("Tor switched to new circuits at once.\n", LRenew.Out);
  EXPECT_EQ(KNote + AExpect.Control + ".\n", LRenew.Err);

  const peers::TProcessRun LCheck = RunCliHere({"--json", "check"}, ServiceAt(80, KStreamEventWait));
  EXPECT_EQ(1, LCheck.ExitCode);
  EXPECT_EQ(0u, LCheck.Err.find(KNote + AExpect.Control + ".\n" + KSocksNote + AExpect.Socks + ".\n"))
      << LCheck.Err;
  const TOwnedPtr<TJSONData> LData = GetJSON(LCheck.Out);
  ASSERT_TRUE(LData && LData->JSONType() == jtObject) << LCheck.Out;
  const auto& LObject = static_cast<const TJSONObject&>(*LData);
  EXPECT_EQ(AExpect.Control, LObject.Get("tor_control", ""));
  EXPECT_EQ(AExpect.Socks, LObject.Get("tor_socks", ""));
  EXPECT_TRUE(IsOfflineFailure(LObject.Get("error", ""))) << LCheck.Out;
}

}  // namespace

// Debian's system tor: a control socket at /run/tor/control, no TCP control
// port, the cookie login; its SOCKS port comes from Tor's own listeners.
TEST(TorDiscoveryPeers, DebiansSystemTor) {
  const std::string LTaken = Taken({9050}, true);
  if (!LTaken.empty()) GTEST_SKIP() << "the places of Debian's tor are taken here: " << LTaken;
  TTorPeer::TOptions LOptions;
  LOptions.Auth = TTorAuth::Cookie;
  LOptions.NoControlPort = true;
  LOptions.ControlSocketAt = KDebianSocket;
  LOptions.SocksPort = 9050;
  TTorPeer LTor(LOptions);
  TCliEnvironment LEnvironment;
  LEnvironment.GeoService("geo.example.org", TGeoServicePeer::TokenCityAndCountry);
  ExpectFound({"Debian", "unix:/run/tor/control", "127.0.0.1:9050"});
}

// Tor Browser's tor: control port 9151 with a cookie, SOCKS port 9150; the
// socket and 9051, tried before, must be free.
TEST(TorDiscoveryPeers, TorBrowsersTor) {
  const std::string LTaken = Taken({9051, 9150, 9151}, true);
  if (!LTaken.empty()) GTEST_SKIP() << "the places of Tor Browser's tor are taken here: " << LTaken;
  TTorPeer::TOptions LOptions;
  LOptions.Auth = TTorAuth::Cookie;
  LOptions.ControlPort = 9151;
  LOptions.SocksPort = 9150;
  TTorPeer LTor(LOptions);
  TCliEnvironment LEnvironment;
  LEnvironment.GeoService("geo.example.org", TGeoServicePeer::TokenCityAndCountry);
  ExpectFound({"Tor Browser", "127.0.0.1:9151", "127.0.0.1:9150"});
}

// A tor of one's own with a password on 9051 and SOCKS on 9050. With the
// password its SOCKS port comes from its listeners; without it the login
// fails, and the SOCKS port is found by connecting.
TEST(TorDiscoveryPeers, ATorOfOnesOwnWithAPassword) {
  const std::string LTaken = Taken({9050, 9051}, true);
  if (!LTaken.empty()) GTEST_SKIP() << "ports 9050 and 9051 are taken here: " << LTaken;
  TTorPeer::TOptions LOptions;
  LOptions.ControlPort = 9051;
  LOptions.SocksPort = 9050;
  TTorPeer LTor(LOptions);
  TCliEnvironment LEnvironment;
  LEnvironment.GeoService("geo.example.org", TGeoServicePeer::TokenCityAndCountry);
  LEnvironment.Password(LTor.Password());
  ExpectFound({"password", "127.0.0.1:9051", "127.0.0.1:9050"});

  LEnvironment.Unset("EXITWATCH_CONTROL_PASSWORD");
  const peers::TProcessRun LCheck = RunCliHere({"--json", "check"}, ServiceAt(80, KStreamEventWait));
  EXPECT_EQ(1, LCheck.ExitCode);
  const TOwnedPtr<TJSONData> LData = GetJSON(LCheck.Out);
  ASSERT_TRUE(LData && LData->JSONType() == jtObject) << LCheck.Out;
  const auto& LObject = static_cast<const TJSONObject&>(*LData);
  EXPECT_EQ("127.0.0.1:9051", LObject.Get("tor_control", ""));
  EXPECT_EQ("127.0.0.1:9050", LObject.Get("tor_socks", ""));
  EXPECT_EQ(
      0u, LObject.Get("tor_error", "").find("Tor's control port at 127.0.0.1:9051 accepts only a password."))
      << LCheck.Out;
  // Without a login Tor cannot be asked why its SOCKS port failed.
  EXPECT_EQ(0u, LObject.Get("error", "").find("Failed to retrieve location: ")) << LCheck.Out;
  EXPECT_EQ(std::string::npos, LObject.Get("error", "").find("bootstrapped")) << LCheck.Out;
}

// Nothing listens at any of the places: each message names every address
// tried and why, and what to do.
TEST(TorDiscoveryPeers, NothingListeningNamesEveryAddressTried) {
  const std::string LTaken = Taken({9050, 9051, 9150, 9151}, true);
  if (!LTaken.empty()) GTEST_SKIP() << "some of Tor's usual places are taken here: " << LTaken;
  TCliEnvironment LEnvironment;
  LEnvironment.GeoService("geo.example.org", TGeoServicePeer::TokenCityAndCountry);
  const std::string LControl =
      "Cannot connect to Tor's control port at unix:/run/tor/control (No such file or directory), "
      "127.0.0.1:9051 (Connection refused) or 127.0.0.1:9151 (Connection refused). Is Tor running? "
      "Debian's tor listens on unix:/run/tor/control; Tor Browser on 127.0.0.1:9151. Set TorControlAddress "
      "to "
      "choose.";
  const std::string LSocks =
      "Cannot connect to Tor's SOCKS port at 127.0.0.1:9050 (Connection refused) or 127.0.0.1:9150 "
      "(Connection refused). Is Tor running? Debian's tor listens on 127.0.0.1:9050; Tor Browser on "
      "127.0.0.1:9150. Set TorSocksAddress to choose.";
  const peers::TProcessRun LRenew = RunCliHere({"renew"}, ServiceAt(80, KStreamEventWait));
  EXPECT_EQ(1, LRenew.ExitCode);
  EXPECT_EQ("exitwatch-cli: " + LControl + "\n", LRenew.Err);
  const peers::TProcessRun LCheck = RunCliHere({"check"}, ServiceAt(80, KStreamEventWait));
  EXPECT_EQ(1, LCheck.ExitCode);
  EXPECT_EQ("", LCheck.Out);
  EXPECT_EQ("exitwatch-cli: Tor's view of the exit is unknown: " + LControl +
                "\nexitwatch-cli: Failed to retrieve location: " + LSocks + "\n",
            LCheck.Err);
  const peers::TProcessRun LJson = RunCliHere({"--json", "check"}, ServiceAt(80, KStreamEventWait));
  EXPECT_EQ(
      "{\"error\":\"Failed to retrieve location: " + LSocks + "\",\"tor_error\":\"" + LControl + "\"}\n",
      LJson.Out);
}
