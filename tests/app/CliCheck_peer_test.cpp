// exitwatch-cli's check and renew --confirm through real daemons: dante in
// front of the geolocation stand-in, with Tor's control port unreachable or
// that of an offline tor in its login set-ups (it has no circuits, so it
// sees no stream of ours through dante), and the offline tor's own SOCKS
// port, which reaches nothing. Tor's view of a real exit is in
// Cli_testnet_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AppPeers.h"
#include "CliSupport.h"
#include "JSON.h"
#include "JSONParser.h"
#include "LoopbackServer.h"
#include "Peers.h"

namespace {

using peers::TDantePeer;
using peers::TGeoServicePeer;
using peers::TTorAuth;
using peers::TTorPeer;
using testsupport::Dante;
using testsupport::GeoService;
using testsupport::LastLogLine;
using testsupport::RunCliHere;
using testsupport::ServiceAt;
using testsupport::TCliEnvironment;
using G = TGeoServicePeer;

// dante resolves it from the hosts file to 127.0.0.1, where the services
// listen.
const char KServiceName[] = "localhost";
// Tor sent its stream events before the answer came; offline, none come.
constexpr int KStreamEventWait = 500;
const std::string KUnknown = "exitwatch-cli: Tor's view of the exit is unknown: ";

// The note of a check whose stream Tor never reported: our local address
// is a loopback address and a port.
bool IsNoStreamNote(const std::string& AErr) {
  const std::string LPrefix = KUnknown + "Tor reported no stream from 127.0.0.1:";
  const std::string LSuffix = " within " + std::to_string(KStreamEventWait) + " ms.\n";
  if (AErr.compare(0, LPrefix.size(), LPrefix) != 0 || AErr.size() <= LPrefix.size() + LSuffix.size())
    return false;
  if (AErr.compare(AErr.size() - LSuffix.size(), LSuffix.size(), LSuffix) != 0) return false;
  const std::string LPort = AErr.substr(LPrefix.size(), AErr.size() - LPrefix.size() - LSuffix.size());
  return LPort.find_first_not_of("0123456789") == std::string::npos && std::atoi(LPort.c_str()) > 0;
}

const TJSONObject* Member(const TJSONObject& AObject, const char* AName) {
  const TJSONData* LData = AObject.Find(AName);
  return LData && LData->JSONType() == jtObject ? static_cast<const TJSONObject*>(LData) : nullptr;
}

}  // namespace

// The window's request and texts, without a control port: the location is
// all there is, and the note says that Tor's view is unknown.
TEST(CliCheckPeers, ThroughDanteWithoutTorsControlPort) {
  TDantePeer& LDante = Dante();
  TGeoServicePeer& LService = GeoService();
  TCliEnvironment LEnvironment;
  LEnvironment.SocksPort(LDante.Port());
  const std::uint16_t LUnused = TLoopbackServer::UnusedPort();
  LEnvironment.ControlPort(LUnused);
  const std::string KRefused = testsupport::ControlRefused(LUnused);
  struct TCase {
    const char* Token;
    const char* Behaviour;
    std::vector<std::string> Args;
    int ExitCode;
    std::string Out;
    std::string Err;
  };
  const std::string LFailed = "Failed to retrieve location: HTTP/1.1 404 Not Found";
  const std::string LTorError = "\"tor_error\":\"" + KRefused + "\"";
  const TCase LCases[] = {
      {G::TokenCityAndCountry,
       "city-country",
       {"check"},
       0,
       "Location: Berlin, DE\n",
       KUnknown + KRefused + "\n"},
      {G::TokenCityAndCountry,
       "city-country",
       {"--json", "check"},
       0,
       "{\"source\":\"service\",\"city\":\"Berlin\",\"country\":\"DE\"," + LTorError + "}\n",
       KUnknown + KRefused + "\n"},
      // The texts are the window's, with the letters as the service gave
      // them, raw or escaped.
      {G::TokenNonAscii,
       "non-ascii",
       {"check"},
       0,
       "Location: M\xC3\xBCnchen, DE\n",
       KUnknown + KRefused + "\n"},
      {G::TokenEscaped,
       "escaped",
       {"check"},
       0,
       "Location: M\xC3\xBCnchen, DE\n",
       KUnknown + KRefused + "\n"},
      {G::TokenOutsideBmp,
       "outside-bmp",
       {"check", "--json"},
       0,
       "{\"source\":\"service\",\"city\":\"Berlin \xF0\x9F\x90\xBB\",\"country\":\"DE\"," + LTorError + "}\n",
       KUnknown + KRefused + "\n"},
      {G::TokenEscapedOutsideBmp,
       "escaped-outside-bmp",
       {"check", "--json"},
       0,
       "{\"source\":\"service\",\"city\":\"Berlin \xF0\x9F\x90\xBB\",\"country\":\"DE\"," + LTorError + "}\n",
       KUnknown + KRefused + "\n"},
      {G::TokenNoCity,
       "no-city",
       {"check", "--json"},
       0,
       "{\"source\":\"service\",\"city\":\"\",\"country\":\"DE\"," + LTorError + "}\n",
       KUnknown + KRefused + "\n"},
      // The request reached the SOCKS port, so Tor's part is reported
      // beside the service's failure.
      {G::TokenNotFound,
       "not-found",
       {"check"},
       1,
       "",
       KUnknown + KRefused + "\n" + "exitwatch-cli: " + LFailed + "\n"},
      {G::TokenNotFound,
       "not-found",
       {"--json", "check"},
       1,
       "{\"error\":\"" + LFailed + "\"," + LTorError + "}\n",
       KUnknown + KRefused + "\n" + "exitwatch-cli: " + LFailed + "\n"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(std::string(LCase.Behaviour) + (LCase.Args.size() > 1 ? " JSON" : ""));
    LEnvironment.GeoService(KServiceName, LCase.Token);
    const peers::TProcessRun LRun = RunCliHere(LCase.Args, ServiceAt(LService.Port(), KStreamEventWait));
    EXPECT_EQ(LCase.ExitCode, LRun.ExitCode);
    EXPECT_EQ(LCase.Out, LRun.Out);
    EXPECT_EQ(LCase.Err, LRun.Err);
    // dante's outgoing address, the behaviour, the window's request line.
    const std::string LLine = LastLogLine(LService);
    EXPECT_EQ(0u, LLine.find("127.0.0.1 ")) << LLine;
    EXPECT_NE(std::string::npos,
              LLine.find(std::string(" ") + LCase.Behaviour + " GET /?token=" + LCase.Token + " HTTP/1.1"))
        << LLine;
  }
}

// The request asks for JSON (a service that tells browsers by their
// User-Agent sends them its web page otherwise) and keeps the browser's
// User-Agent; what the service sends instead of JSON, and the statuses that
// tell what to do, say so.
TEST(CliCheckPeers, TheRequestAsksForJsonAndFailuresSayWhatToDo) {
  TDantePeer& LDante = Dante();
  TGeoServicePeer& LService = GeoService();
  TCliEnvironment LEnvironment;
  LEnvironment.SocksPort(LDante.Port());
  const std::uint16_t LUnused = TLoopbackServer::UnusedPort();
  LEnvironment.ControlPort(LUnused);
  const std::string LNote = KUnknown + testsupport::ControlRefused(LUnused) + "\n";
  struct TCase {
    const char* Token;
    std::string Failure;
  };
  const TCase LCases[] = {
      {G::TokenHtml,
       "the service answered a web page (text/html), not the JSON object with \"city\" and \"country\" that "
       "was "
       "asked for."},
      {G::TokenForbidden, "HTTP/1.1 403 Forbidden (check GeoServiceToken)"},
      {"0123456789abcd", "HTTP/1.1 403 Forbidden (check GeoServiceToken)"},
      {G::TokenRateLimited, "HTTP/1.1 429 Too Many Requests (the service limits requests; try again later)"},
      {G::TokenServerError, "HTTP/1.1 500 Internal Server Error"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Token);
    LEnvironment.GeoService(KServiceName, LCase.Token);
    const peers::TProcessRun LRun = RunCliHere({"check"}, ServiceAt(LService.Port(), KStreamEventWait));
    EXPECT_EQ(1, LRun.ExitCode);
    EXPECT_EQ("", LRun.Out);
    EXPECT_EQ(LNote + "exitwatch-cli: Failed to retrieve location: " + LCase.Failure + "\n", LRun.Err);
  }
  // The header fields of the last request, as the stand-in saw them.
  std::ifstream LLog(LService.HeaderLogFile());
  std::string LLine, LLast;
  while (std::getline(LLog, LLine))
    if (!LLine.empty()) LLast = LLine;
  EXPECT_NE(std::string::npos, LLast.find(" | Accept: application/json | ")) << LLast;
  EXPECT_NE(
      std::string::npos,
      LLast.find("User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                 "Gecko) Chrome/58.0.3029.110 Safari/537.36"))
      << LLast;
  EXPECT_EQ(std::string::npos, LLast.find("text/html")) << LLast;
}

// A service that gives the address it saw and a country's name: "ip" is
// passed on, and the name is shown as the service gave it.
TEST(CliCheckPeers, AnAnswerWithAnAddressAndACountryName) {
  TDantePeer& LDante = Dante();
  TCliEnvironment LEnvironment;
  LEnvironment.SocksPort(LDante.Port());
  const std::uint16_t LUnused = TLoopbackServer::UnusedPort();
  LEnvironment.ControlPort(LUnused);
  const std::string KRefused = testsupport::ControlRefused(LUnused);
  LEnvironment.GeoService(KServiceName, G::TokenCityAndCountry);
  const std::string LBody = "{\"ip\":\"198.51.100.7\",\"city\":\"Paris\",\"country\":\"France\"}";
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n")
      .Send("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
            std::to_string(LBody.size()) + "\r\nConnection: close\r\n\r\n" + LBody)
      .Close();
  const std::uint16_t LPort = LServer.Start();
  const peers::TProcessRun LRun = RunCliHere({"--json", "check"}, ServiceAt(LPort, KStreamEventWait));
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(0, LRun.ExitCode) << LRun.Err;
  EXPECT_EQ(
      "{\"source\":\"service\",\"city\":\"Paris\",\"country\":\"France\",\"ip\":\"198.51.100.7\",\"tor_"
      "error\":\"" +
          KRefused + "\"}\n",
      LRun.Out);
  EXPECT_EQ(KUnknown + KRefused + "\n", LRun.Err);
  EXPECT_EQ(0u, LServer.Received().find("GET /?token=00000000000001 HTTP/1.1\r\nHost: localhost:" +
                                        std::to_string(LPort) + "\r\n"))
      << LServer.Received();
}

// The offline tor's control port in each login set-up, over TCP and over
// its socket: check logs in, subscribes to STREAM events and waits for its
// stream, which (through dante) Tor never carried. A refused login leaves
// the view unknown and the check a success; the password never shows.
TEST(CliCheckPeers, TorsControlPortInEachLoginSetUp) {
  TDantePeer& LDante = Dante();
  TGeoServicePeer& LService = GeoService();
  struct TCase {
    const char* Name;
    TTorAuth Auth;
    bool Socket;
    bool GivePassword;
    const char* WrongPassword;  // instead of the right one
  };
  const TCase LCases[] = {
      {"password over TCP", TTorAuth::Password, false, true, nullptr},
      {"safe cookie over the control socket", TTorAuth::Cookie, true, false, nullptr},
      {"both offered, safe cookie over TCP", TTorAuth::Both, false, false, nullptr},
      {"no login needed", TTorAuth::None, false, false, nullptr},
      {"wrong password", TTorAuth::Password, false, false, "wrong-horse"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TTorPeer::TOptions LOptions;
    LOptions.Auth = LCase.Auth;
    LOptions.ControlSocket = LCase.Socket;
    TTorPeer LTor(LOptions);
    TCliEnvironment LEnvironment;
    LEnvironment.SocksPort(LDante.Port());
    LEnvironment.GeoService(KServiceName, G::TokenCityAndCountry);
    if (LCase.Socket)
      LEnvironment.ControlSocket(LTor.ControlSocketPath());
    else
      LEnvironment.ControlPort(LTor.ControlPort());
    if (LCase.GivePassword) LEnvironment.Password(LTor.Password());
    if (LCase.WrongPassword) LEnvironment.Password(LCase.WrongPassword);

    const peers::TProcessRun LText = RunCliHere({"check"}, ServiceAt(LService.Port(), KStreamEventWait));
    EXPECT_EQ(0, LText.ExitCode) << LText.Err;
    EXPECT_EQ("Location: Berlin, DE\n", LText.Out);
    const peers::TProcessRun LJson =
        RunCliHere({"check", "--json"}, ServiceAt(LService.Port(), KStreamEventWait));
    EXPECT_EQ(0, LJson.ExitCode) << LJson.Err;
    if (LCase.WrongPassword) {
      const std::string LReply =
          "Tor refused AUTHENTICATE: 515 Authentication failed: Password did not match HashedControlPassword "
          "value from configuration";
      EXPECT_EQ(KUnknown + LReply + "\n", LText.Err);
      EXPECT_EQ("{\"source\":\"service\",\"city\":\"Berlin\",\"country\":\"DE\",\"tor_error\":\"" + LReply +
                    "\"}\n",
                LJson.Out);
      for (const std::string* LOutput : {&LText.Out, &LText.Err, &LJson.Out, &LJson.Err})
        EXPECT_EQ(std::string::npos, LOutput->find(LCase.WrongPassword));
    } else {
      EXPECT_TRUE(IsNoStreamNote(LText.Err)) << LText.Err;
      EXPECT_TRUE(IsNoStreamNote(LJson.Err)) << LJson.Err;
      EXPECT_EQ(0u, LJson.Out.find("{\"source\":\"service\",\"city\":\"Berlin\",\"country\":\"DE\",\"tor_"
                                   "error\":\"Tor reported no stream "
                                   "from 127.0.0.1:"))
          << LJson.Out;
    }
    if (LCase.GivePassword) {
      for (const std::string* LOutput : {&LText.Out, &LText.Err, &LJson.Out, &LJson.Err})
        EXPECT_EQ(std::string::npos, LOutput->find(LTor.Password()));
    }
  }
}

// Through the offline tor's own SOCKS port the check fails with Tor's SOCKS
// error, as in the window, and Tor's word that it has not bootstrapped;
// Tor's view is not looked for then, as the stream never left.
TEST(CliCheckPeers, ThroughTheOfflineTorTheCheckFails) {
  TTorPeer::TOptions LOptions;
  LOptions.Auth = TTorAuth::None;
  TTorPeer LTor(LOptions);
  TCliEnvironment LEnvironment;
  LEnvironment.SocksPort(LTor.SocksPort());
  LEnvironment.ControlPort(LTor.ControlPort());
  LEnvironment.GeoService("geo.example.org", G::TokenCityAndCountry);
  const peers::TProcessRun LRun = RunCliHere({"--json", "check"}, ServiceAt(80, KStreamEventWait));
  EXPECT_EQ(1, LRun.ExitCode);
  const std::string LNote = " Tor is not connected to the Tor network yet (bootstrapped 0%: Starting).";
  const bool LKnownError =
      LRun.Out == "{\"error\":\"Failed to retrieve location: TTL expired." + LNote + "\"}\n" ||
      LRun.Out == "{\"error\":\"Failed to retrieve location: General SOCKS server failure." + LNote + "\"}\n";
  EXPECT_TRUE(LKnownError) << LRun.Out;
  EXPECT_EQ(0u, LRun.Err.find("exitwatch-cli: Failed to retrieve location: ")) << LRun.Err;
  EXPECT_EQ(std::string::npos, LRun.Err.find("Tor's view")) << LRun.Err;
}

// An exit that stays the same through every round: exit code 3, with the
// old and the new location, compared by city and country since neither
// Tor's view nor an address is known. The second renewal within Tor's ten
// seconds waits for its delayed switch.
TEST(CliCheckPeers, RenewConfirmThatNeverChangesEndsWithExitCode3) {
  TDantePeer& LDante = Dante();
  TGeoServicePeer& LService = GeoService();
  TTorPeer LTor;
  TCliEnvironment LEnvironment;
  LEnvironment.SocksPort(LDante.Port());
  LEnvironment.ControlPort(LTor.ControlPort());
  LEnvironment.Password(LTor.Password());
  LEnvironment.GeoService(KServiceName, G::TokenCityAndCountry);

  const peers::TProcessRun LText =
      RunCliHere({"renew", "--confirm", "--rounds", "2"}, ServiceAt(LService.Port(), KStreamEventWait));
  EXPECT_EQ(3, LText.ExitCode) << LText.Err;
  EXPECT_EQ("Before: Berlin, DE\nAfter:  Berlin, DE\nThe exit did not change in 2 round(s).\n", LText.Out);
  // A fresh tor switches at once; the second switch comes after the delay.
  EXPECT_NE(std::string::npos,
            LText.Err.find("Round 1: Tor switched to new circuits at once. Now: Berlin, DE\n"))
      << LText.Err;
  EXPECT_NE(std::string::npos, LText.Err.find("Tor is delaying by ")) << LText.Err;
  EXPECT_NE(std::string::npos, LText.Err.find("Round 2: Tor switched to new circuits after delaying by "))
      << LText.Err;
  EXPECT_LT(LText.Err.find("Round 1: "), LText.Err.find("Round 2: "));

  const peers::TProcessRun LJson = RunCliHere({"renew", "--confirm", "--json", "--rounds", "1"},
                                              ServiceAt(LService.Port(), KStreamEventWait));
  EXPECT_EQ(3, LJson.ExitCode) << LJson.Err;
  const TOwnedPtr<TJSONData> LData = GetJSON(LJson.Out);
  ASSERT_TRUE(LData && LData->JSONType() == jtObject) << LJson.Out;
  const auto& LObject = static_cast<const TJSONObject&>(*LData);
  const TJSONData* LChanged = LObject.Find("changed");
  ASSERT_TRUE(LChanged && LChanged->JSONType() == jtBoolean) << LJson.Out;
  EXPECT_FALSE(static_cast<const TJSONBoolean*>(LChanged)->GetValue());
  const TJSONData* LRounds = LObject.Find("rounds");
  ASSERT_TRUE(LRounds && LRounds->JSONType() == jtNumber) << LJson.Out;
  EXPECT_EQ(1, static_cast<const TJSONNumber*>(LRounds)->AsInt64());
  EXPECT_EQ("location", LObject.Get("compared_by", ""));
  for (const char* LSide : {"before", "after"}) {
    SCOPED_TRACE(LSide);
    const TJSONObject* LCheck = Member(LObject, LSide);
    ASSERT_NE(nullptr, LCheck) << LJson.Out;
    EXPECT_EQ("Berlin", LCheck->Get("city", ""));
    EXPECT_EQ("DE", LCheck->Get("country", ""));
    EXPECT_EQ(nullptr, LCheck->Find("tor"));
    EXPECT_EQ(0u, LCheck->Get("tor_error", "").find("Tor reported no stream from 127.0.0.1:"));
  }
  EXPECT_EQ(std::string::npos, LJson.Out.find(LTor.Password()));
  EXPECT_EQ(std::string::npos, LJson.Err.find(LTor.Password()));
}
