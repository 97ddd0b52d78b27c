// exitwatch-cli against the private Tor network of AppTestNetwork.h: the
// geolocation stand-in answers by the address each request came from, and
// each exit's streams come from its own loopback address, so the tests know
// which exit carried the check. Tor's view of that exit must name it; a
// stand-in that lies about the country draws the warning; renew --confirm
// must reach another exit within its rounds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AppTestNetwork.h"
#include "CliSupport.h"
#include "JSON.h"
#include "JSONParser.h"
#include "LocalModeSupport.h"
#include "LoopbackServer.h"
#include "Peers.h"

namespace {

using peers::TGeoServicePeer;
using peers::TTorNetwork;
using testsupport::ExitPlace;
using testsupport::KExitPlaces;
using testsupport::RunCliHere;
using testsupport::ServiceAt;
using testsupport::TCliEnvironment;
using testsupport::TExitPlace;

// The rounds renew --confirm is given: one NEWNYM changed the exit in about
// two cycles of three on such a network, so six in a row without a change
// would be a fault, not bad luck (about one run in a thousand).
constexpr int KConfirmRounds = 6;
// The stand-in's address as the service's host: Tor's exits reach it there.
const char KServiceHost[] = "127.0.0.1";

// A stand-in whose by-source answers give each exit the city and the
// country that AEntry makes of its place ("CITY... COUNTRY").
TGeoServicePeer& StandIn(const std::string& AKey, std::function<std::string(const TExitPlace&)> AEntry) {
  return static_cast<TGeoServicePeer&>(
      peers::SharedDaemon(AKey, [&AEntry]() -> std::unique_ptr<peers::TPeerDaemon> {
        TGeoServicePeer::TOptions LOptions;
        for (const TExitPlace& LPlace : KExitPlaces)
          LOptions.MapEntries.push_back(std::string(LPlace.Address) + " " + AEntry(LPlace));
        return std::make_unique<TGeoServicePeer>(LOptions);
      }));
}

// The truth: the place's city, and its country as an upper-case code.
TGeoServicePeer& TruthfulService() {
  return StandIn("geo-truthful", [](const TExitPlace& P) { return std::string(P.City) + " " + P.Country; });
}

// The source address of the stand-in's last request: the exit that
// carried it.
std::string LastSource(const TGeoServicePeer& AService) {
  std::ifstream LLog(AService.LogFile());
  std::string LLine, LLast;
  while (std::getline(LLog, LLine))
    if (!LLine.empty()) LLast = LLine;
  return LLast.substr(0, LLast.find(' '));
}

// The parsed JSON output; the test fails when it is not one object.
class TJsonOutput {
 public:
  explicit TJsonOutput(const std::string& AText) : FData(GetJSON(AText)) {
    if (!FData || FData->JSONType() != jtObject) ADD_FAILURE() << "not a JSON object: " << AText;
  }
  const TJSONObject* Object() const {
    return FData && FData->JSONType() == jtObject ? static_cast<const TJSONObject*>(FData.get()) : nullptr;
  }

 private:
  TOwnedPtr<TJSONData> FData;
};

const TJSONObject* ObjectMember(const TJSONObject* AObject, const char* AName) {
  const TJSONData* LData = AObject ? AObject->Find(AName) : nullptr;
  return LData && LData->JSONType() == jtObject ? static_cast<const TJSONObject*>(LData) : nullptr;
}

// A check object names the exit at AAddress, as the stand-in saw it: Tor's
// view (its nickname, fingerprint, consensus address and GeoIP country) and
// the city and country that AService gives that address.
void ExpectCheckOf(const TJSONObject* ACheck, const TTorNetwork& ANet, const std::string& AAddress,
                   const std::string& ACity, const std::string& ACountry) {
  ASSERT_NE(nullptr, ACheck);
  const TTorNetwork::TExit* LExit = ANet.ExitAt(AAddress);
  const TExitPlace* LPlace = ExitPlace(AAddress);
  ASSERT_TRUE(LExit && LPlace) << "the stand-in's request came from " << AAddress << ", which is no exit's";
  EXPECT_EQ(ACity, ACheck->Get("city", "(none)"));
  EXPECT_EQ(ACountry, ACheck->Get("country", "(none)"));
  EXPECT_EQ(nullptr, ACheck->Find("ip"));
  EXPECT_EQ(nullptr, ACheck->Find("tor_error")) << ACheck->Get("tor_error", "");
  const TJSONObject* LTor = ObjectMember(ACheck, "tor");
  ASSERT_NE(nullptr, LTor);
  EXPECT_EQ(LExit->Nickname, LTor->Get("nickname", ""));
  EXPECT_EQ(LExit->Fingerprint, LTor->Get("fingerprint", ""));
  EXPECT_EQ(AAddress, LTor->Get("address", ""));
  EXPECT_EQ(LPlace->TorCountry, LTor->Get("country", ""));
}

class CliTestNet : public testing::Test {
 protected:
  void SetUp() override {
    try {
      FNet = &testsupport::AppTestNetwork();
    } catch (const std::exception& E) {
      FAIL() << E.what();
    }
  }
  TTorNetwork& Net() { return *FNet; }
  // The client's SOCKS port, and its control port with the password.
  void UseTheClient(TCliEnvironment& AEnvironment, TGeoServicePeer& AService) {
    AEnvironment.SocksPort(Net().SocksPort());
    AEnvironment.ControlPort(Net().ControlPort());
    AEnvironment.Password(Net().ControlPassword());
    AEnvironment.GeoService(KServiceHost, TGeoServicePeer::TokenBySource);
    FService = &AService;
  }
  peers::TProcessRun Run(const std::vector<std::string>& AArgs) {
    return RunCliHere(AArgs, ServiceAt(FService->Port()));
  }

 private:
  TTorNetwork* FNet = nullptr;
  TGeoServicePeer* FService = nullptr;
};

}  // namespace

// check: Tor's view of the exit is the exit whose address the stand-in saw,
// in JSON over the password-protected port and as text over the control
// socket with the cookie; the two countries agree, so nothing is said.
TEST_F(CliTestNet, CheckShowsTorsViewOfTheExitTheServiceSaw) {
  TGeoServicePeer& LService = TruthfulService();
  TCliEnvironment LEnvironment;
  UseTheClient(LEnvironment, LService);

  const peers::TProcessRun LJson = Run({"--json", "check"});
  ASSERT_EQ(0, LJson.ExitCode) << LJson.Err;
  EXPECT_EQ("", LJson.Err);
  const std::string LAddress = LastSource(LService);
  const TExitPlace* LPlace = ExitPlace(LAddress);
  ASSERT_NE(nullptr, LPlace) << LAddress;
  const TJsonOutput LOutput(LJson.Out);
  ExpectCheckOf(LOutput.Object(), Net(), LAddress, LPlace->City, LPlace->Country);
  const TJSONData* LDiffer = LOutput.Object() ? LOutput.Object()->Find("countries_differ") : nullptr;
  ASSERT_TRUE(LDiffer && LDiffer->JSONType() == jtBoolean) << LJson.Out;
  EXPECT_FALSE(static_cast<const TJSONBoolean*>(LDiffer)->GetValue());
  EXPECT_EQ(std::string::npos, LJson.Out.find(Net().ControlPassword()));

  // Debian's set-up: the control socket, the cookie, no password.
  LEnvironment.ControlSocket(Net().ControlSocket());
  LEnvironment.Unset("EXITWATCH_CONTROL_PASSWORD");
  const peers::TProcessRun LText = Run({"check"});
  ASSERT_EQ(0, LText.ExitCode) << LText.Err;
  EXPECT_EQ("", LText.Err);
  const std::string LTextAddress = LastSource(LService);
  const TTorNetwork::TExit* LExit = Net().ExitAt(LTextAddress);
  const TExitPlace* LTextPlace = ExitPlace(LTextAddress);
  ASSERT_TRUE(LExit && LTextPlace) << LTextAddress;
  EXPECT_EQ("Location: " + std::string(LTextPlace->City) + ", " + LTextPlace->Country +
                "\nTor's view of the exit: " + LExit->Nickname + " ($" + LExit->Fingerprint + ") at " +
                LTextAddress + ", country " + LTextPlace->Country + " in Tor's GeoIP data\n",
            LText.Out);
}

// A service that fails after the request reached Tor (403, 429, an HTML
// page) fails the check, but Tor's view of the exit that carried the
// request is still given: as text on standard output, and as "tor" beside
// "error" in JSON.
TEST_F(CliTestNet, TorsViewSurvivesTheServicesFailure) {
  TGeoServicePeer& LService = TruthfulService();
  TCliEnvironment LEnvironment;
  UseTheClient(LEnvironment, LService);
  struct TCase {
    const char* Token;
    std::string Failure;
  };
  const TCase LCases[] = {
      {TGeoServicePeer::TokenForbidden, "HTTP/1.1 403 Forbidden (check GeoServiceToken)"},
      {TGeoServicePeer::TokenRateLimited,
       "HTTP/1.1 429 Too Many Requests (the service limits requests; try again later)"},
      {TGeoServicePeer::TokenHtml,
       "the service answered a web page (text/html), not the JSON object with \"city\" and \"country\" that "
       "was "
       "asked for."},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Token);
    LEnvironment.GeoService(KServiceHost, LCase.Token);
    const peers::TProcessRun LText = Run({"check"});
    EXPECT_EQ(1, LText.ExitCode);
    EXPECT_EQ("exitwatch-cli: Failed to retrieve location: " + LCase.Failure + "\n", LText.Err);
    const std::string LAddress = LastSource(LService);
    const TTorNetwork::TExit* LExit = Net().ExitAt(LAddress);
    const TExitPlace* LPlace = ExitPlace(LAddress);
    ASSERT_TRUE(LExit && LPlace) << LAddress;
    EXPECT_EQ("Tor's view of the exit: " + LExit->Nickname + " ($" + LExit->Fingerprint + ") at " + LAddress +
                  ", country " + LPlace->Country + " in Tor's GeoIP data\n",
              LText.Out);

    const peers::TProcessRun LJson = Run({"--json", "check"});
    EXPECT_EQ(1, LJson.ExitCode);
    const TJsonOutput LOutput(LJson.Out);
    ASSERT_NE(nullptr, LOutput.Object());
    EXPECT_EQ("Failed to retrieve location: " + LCase.Failure, LOutput.Object()->Get("error", ""));
    EXPECT_EQ(nullptr, LOutput.Object()->Find("city"));
    EXPECT_EQ(nullptr, LOutput.Object()->Find("countries_differ"));
    const std::string LJsonAddress = LastSource(LService);
    const TJSONObject* LTor = ObjectMember(LOutput.Object(), "tor");
    ASSERT_NE(nullptr, LTor) << LJson.Out;
    ASSERT_NE(nullptr, Net().ExitAt(LJsonAddress)) << LJsonAddress;
    EXPECT_EQ(Net().ExitAt(LJsonAddress)->Fingerprint, LTor->Get("fingerprint", ""));
    EXPECT_EQ(LJsonAddress, LTor->Get("address", ""));
  }
}

// A service that names another country than Tor's GeoIP data draws the
// warning; one that gives a country's name instead of a code draws only the
// note that it was not compared.
TEST_F(CliTestNet, ALyingServiceDrawsTheWarning) {
  TGeoServicePeer& LLiar =
      StandIn("geo-liar", [](const TExitPlace& P) { return std::string(P.City) + " US"; });
  TCliEnvironment LEnvironment;
  UseTheClient(LEnvironment, LLiar);
  const peers::TProcessRun LText = Run({"check"});
  ASSERT_EQ(0, LText.ExitCode) << LText.Err;
  const std::string LAddress = LastSource(LLiar);
  const TExitPlace* LPlace = ExitPlace(LAddress);
  ASSERT_NE(nullptr, LPlace) << LAddress;
  EXPECT_EQ(0u, LText.Out.find("Location: " + std::string(LPlace->City) + ", US\nTor's view of the exit: "))
      << LText.Out;
  EXPECT_EQ("exitwatch-cli: warning: Tor's GeoIP data places the exit " + LAddress + " in " +
                LPlace->Country +
                ", but the geolocation service says US. GeoIP databases often disagree; over plain http the "
                "exit could also have forged the service's answer.\n",
            LText.Err);

  const peers::TProcessRun LJson = Run({"check", "--json"});
  ASSERT_EQ(0, LJson.ExitCode) << LJson.Err;
  const std::string LJsonAddress = LastSource(LLiar);
  const TJsonOutput LOutput(LJson.Out);
  ExpectCheckOf(LOutput.Object(), Net(), LJsonAddress,
                ExitPlace(LJsonAddress) ? ExitPlace(LJsonAddress)->City : "", "US");
  const TJSONData* LDiffer = LOutput.Object() ? LOutput.Object()->Find("countries_differ") : nullptr;
  ASSERT_TRUE(LDiffer && LDiffer->JSONType() == jtBoolean) << LJson.Out;
  EXPECT_TRUE(static_cast<const TJSONBoolean*>(LDiffer)->GetValue());
  EXPECT_NE(std::string::npos, LJson.Err.find("exitwatch-cli: warning: ")) << LJson.Err;

  TGeoServicePeer& LNames =
      StandIn("geo-names", [](const TExitPlace& P) { return std::string(P.City) + " Atlantis"; });
  UseTheClient(LEnvironment, LNames);
  const peers::TProcessRun LName = Run({"--json", "check"});
  ASSERT_EQ(0, LName.ExitCode) << LName.Err;
  EXPECT_EQ(
      "exitwatch-cli: the geolocation service's country 'Atlantis' is not a two-letter code, so it is not "
      "compared with Tor's.\n",
      LName.Err);
  const TJsonOutput LNameOutput(LName.Out);
  ASSERT_NE(nullptr, LNameOutput.Object());
  EXPECT_EQ(nullptr, LNameOutput.Object()->Find("countries_differ"));
  EXPECT_NE(nullptr, ObjectMember(LNameOutput.Object(), "tor")) << LName.Out;
}

// renew --confirm: renewals until a fresh check leaves through another
// exit, judged by Tor's view of the two exits, both of which the stand-in
// saw.
TEST_F(CliTestNet, RenewConfirmReachesAnotherExitWithinItsRounds) {
  TGeoServicePeer& LService = TruthfulService();
  TCliEnvironment LEnvironment;
  UseTheClient(LEnvironment, LService);
  const size_t LLogLinesBefore = [&] {
    std::ifstream LLog(LService.LogFile());
    size_t LCount = 0;
    for (std::string LLine; std::getline(LLog, LLine);) ++LCount;
    return LCount;
  }();

  const peers::TProcessRun LRun =
      Run({"renew", "--confirm", "--rounds", std::to_string(KConfirmRounds), "--json"});
  ASSERT_EQ(0, LRun.ExitCode) << LRun.Out << LRun.Err;
  const TJsonOutput LOutput(LRun.Out);
  const TJSONObject* LObject = LOutput.Object();
  ASSERT_NE(nullptr, LObject);
  const TJSONData* LChanged = LObject->Find("changed");
  ASSERT_TRUE(LChanged && LChanged->JSONType() == jtBoolean) << LRun.Out;
  EXPECT_TRUE(static_cast<const TJSONBoolean*>(LChanged)->GetValue());
  const TJSONData* LRoundsData = LObject->Find("rounds");
  ASSERT_TRUE(LRoundsData && LRoundsData->JSONType() == jtNumber) << LRun.Out;
  const std::int64_t LRounds = static_cast<const TJSONNumber*>(LRoundsData)->AsInt64();
  EXPECT_GE(LRounds, 1);
  EXPECT_LE(LRounds, KConfirmRounds);
  ::testing::Test::RecordProperty("confirm_rounds", std::to_string(LRounds));
  std::cout << "[ confirm  ] renew --confirm reached another exit after " << LRounds << " round(s)\n";
  EXPECT_EQ("tor_address", LObject->Get("compared_by", ""));

  // The stand-in saw one request per check: the first and, per round, one.
  std::vector<std::string> LSources;
  {
    std::ifstream LLog(LService.LogFile());
    size_t LIndex = 0;
    for (std::string LLine; std::getline(LLog, LLine); ++LIndex)
      if (LIndex >= LLogLinesBefore) LSources.push_back(LLine.substr(0, LLine.find(' ')));
  }
  ASSERT_EQ(static_cast<size_t>(LRounds) + 1, LSources.size());
  const TJSONObject* LBefore = ObjectMember(LObject, "before");
  const TJSONObject* LAfter = ObjectMember(LObject, "after");
  const TExitPlace* LFirst = ExitPlace(LSources.front());
  const TExitPlace* LLast = ExitPlace(LSources.back());
  ASSERT_TRUE(LFirst && LLast) << LSources.front() << " " << LSources.back();
  ExpectCheckOf(LBefore, Net(), LSources.front(), LFirst->City, LFirst->Country);
  ExpectCheckOf(LAfter, Net(), LSources.back(), LLast->City, LLast->Country);
  EXPECT_NE(LSources.front(), LSources.back());
  // Every round before the last stayed on the first exit.
  for (size_t i = 1; i + 1 < LSources.size(); ++i) EXPECT_EQ(LSources.front(), LSources[i]) << "check " << i;
  EXPECT_NE(std::string::npos,
            LRun.Err.find("Round " + std::to_string(LRounds) + ": Tor switched to new circuits"))
      << LRun.Err;
}

// ---- Without a geolocation service

namespace {

using testsupport::DatabasePlaceAt;
using testsupport::ExitDatabase;
using testsupport::KProbeName;
using testsupport::TDatabasePlace;
using testsupport::TProbeDestination;

class CliLocalTestNet : public testing::Test {
 protected:
  void SetUp() override {
    try {
      FNet = &testsupport::AppTestNetwork();
    } catch (const std::exception& E) {
      FAIL() << E.what();
    }
    ASSERT_NE(0, FProbe.Port());
    const std::string LMapping = testsupport::MapProbeName(*FNet);
    ASSERT_EQ("", LMapping);
    FEnvironment.SocksPort(FNet->SocksPort());
    FEnvironment.ControlPort(FNet->ControlPort());
    FEnvironment.Password(FNet->ControlPassword());
    FEnvironment.Set("EXITWATCH_EXIT_PROBE_ADDRESS",
                     std::string(KProbeName) + ":" + std::to_string(FProbe.Port()));
  }
  peers::TProcessRun Run(const std::vector<std::string>& AArgs) {
    TCheckTargets LTargets;
    return RunCliHere(AArgs, LTargets);
  }
  // The exit that the probe reached: the destination's one new connection.
  std::string ProbedExit(size_t ABefore) {
    const std::vector<std::string> LSources = FProbe.Sources();
    EXPECT_EQ(ABefore + 1, LSources.size());
    return LSources.size() > ABefore ? LSources.back() : std::string();
  }

  TTorNetwork* FNet = nullptr;
  TProbeDestination FProbe;
  TCliEnvironment FEnvironment;
};

}  // namespace

// The city database names the city of the exit that Tor attached the probe
// to; the exit and its address come from Tor, nothing asks a service.
TEST_F(CliLocalTestNet, TheDatabaseNamesTheCityOfTheProbesExit) {
  FEnvironment.Set("EXITWATCH_GEO_DATABASE_FILE", ExitDatabase());

  const peers::TProcessRun LJson = Run({"--json", "check"});
  ASSERT_EQ(0, LJson.ExitCode) << LJson.Out << LJson.Err;
  EXPECT_EQ("", LJson.Err);
  const std::string LAddress = ProbedExit(0);
  const TDatabasePlace* LPlace = DatabasePlaceAt(LAddress);
  const TTorNetwork::TExit* LExit = FNet->ExitAt(LAddress);
  ASSERT_TRUE(LPlace && LExit) << "the probe came from " << LAddress;
  const TJsonOutput LOutput(LJson.Out);
  const TJSONObject* LObject = LOutput.Object();
  ASSERT_NE(nullptr, LObject);
  EXPECT_EQ("database", LObject->Get("source", ""));
  EXPECT_EQ(LPlace->City, LObject->Get("city", ""));
  EXPECT_EQ(LPlace->Region, LObject->Get("region", ""));
  EXPECT_EQ(LPlace->Code, LObject->Get("country", ""));
  EXPECT_EQ(LPlace->Country, LObject->Get("country_name", ""));
  const TJSONObject* LDatabase = ObjectMember(LObject, "database");
  ASSERT_NE(nullptr, LDatabase) << LJson.Out;
  EXPECT_EQ("Test-City", LDatabase->Get("name", ""));
  EXPECT_EQ("2026-12-01", LDatabase->Get("date", ""));
  const TJSONObject* LTor = ObjectMember(LObject, "tor");
  ASSERT_NE(nullptr, LTor) << LJson.Out;
  EXPECT_EQ(LExit->Fingerprint, LTor->Get("fingerprint", ""));
  EXPECT_EQ(LAddress, LTor->Get("address", ""));
  EXPECT_EQ(ExitPlace(LAddress)->TorCountry, LTor->Get("country", ""));

  const peers::TProcessRun LText = Run({"check"});
  ASSERT_EQ(0, LText.ExitCode) << LText.Out << LText.Err;
  const std::string LTextAddress = ProbedExit(1);
  const TDatabasePlace* LTextPlace = DatabasePlaceAt(LTextAddress);
  const TTorNetwork::TExit* LTextExit = FNet->ExitAt(LTextAddress);
  ASSERT_TRUE(LTextPlace && LTextExit) << LTextAddress;
  EXPECT_EQ(
      "Location: " + std::string(LTextPlace->City) + ", " + LTextPlace->Code +
          "\nfrom Tor's directory and the local database Test-City, 2026-12-01\nTor's view of the exit: " +
          LTextExit->Nickname + " ($" + LTextExit->Fingerprint + ") at " + LTextAddress + ", country " +
          ExitPlace(LTextAddress)->Country + " in Tor's GeoIP data\n",
      LText.Out);
}

// Without a database: Tor's own GeoIP country, the city unknown in words;
// without the control port: the message that says what local mode needs.
TEST_F(CliLocalTestNet, WithoutADatabaseTorsGeoIPGivesTheCountry) {
  const peers::TProcessRun LJson = Run({"--json", "check"});
  ASSERT_EQ(0, LJson.ExitCode) << LJson.Out << LJson.Err;
  const std::string LAddress = ProbedExit(0);
  const TExitPlace* LPlace = ExitPlace(LAddress);
  ASSERT_NE(nullptr, LPlace) << LAddress;
  const TJsonOutput LOutput(LJson.Out);
  const TJSONObject* LObject = LOutput.Object();
  ASSERT_NE(nullptr, LObject);
  EXPECT_EQ("tor-geoip", LObject->Get("source", ""));
  EXPECT_EQ("", LObject->Get("city", "(none)"));
  EXPECT_EQ(LPlace->Country, LObject->Get("country", ""));
  EXPECT_EQ(nullptr, LObject->Find("database"));
  EXPECT_EQ(nullptr, LObject->Find("region"));

  const peers::TProcessRun LText = Run({"check"});
  ASSERT_EQ(0, LText.ExitCode) << LText.Err;
  const TExitPlace* LTextPlace = ExitPlace(ProbedExit(1));
  ASSERT_NE(nullptr, LTextPlace);
  EXPECT_EQ(0u, LText.Out.find("Location: city unknown, " + std::string(LTextPlace->Country) +
                               "\nfrom Tor's GeoIP data\nTor's view of the exit: "))
      << LText.Out;

  FEnvironment.ControlPort(TLoopbackServer::UnusedPort());
  const peers::TProcessRun LRefused = Run({"check"});
  EXPECT_EQ(1, LRefused.ExitCode);
  EXPECT_EQ("", LRefused.Out);
  EXPECT_EQ(0u, LRefused.Err.find("exitwatch-cli: Failed to retrieve location: Without a geolocation service "
                                  "(GeoServiceHost is empty) the check asks Tor's control port which exit it "
                                  "chose, but the control port cannot be used: "))
      << LRefused.Err;
  // Nothing went through Tor without the control port.
  EXPECT_EQ(2u, FProbe.Sources().size());
}

// Beside a service, the database's view of Tor's exit is compared with the
// service's: the database here places every exit elsewhere.
TEST_F(CliLocalTestNet, BesideAServiceTheDatabasesCountryIsComparedToo) {
  TGeoServicePeer& LService = TruthfulService();
  FEnvironment.GeoService(KServiceHost, TGeoServicePeer::TokenBySource);
  FEnvironment.Set("EXITWATCH_GEO_DATABASE_FILE", ExitDatabase());
  const peers::TProcessRun LJson = RunCliHere({"--json", "check"}, ServiceAt(LService.Port()));
  ASSERT_EQ(0, LJson.ExitCode) << LJson.Err;
  const std::string LAddress = LastSource(LService);
  const TExitPlace* LPlace = ExitPlace(LAddress);
  const TDatabasePlace* LDatabasePlace = DatabasePlaceAt(LAddress);
  ASSERT_TRUE(LPlace && LDatabasePlace) << LAddress;
  // No probe: the service's request is the stream.
  EXPECT_EQ(0u, FProbe.Sources().size());
  const TJsonOutput LOutput(LJson.Out);
  const TJSONObject* LObject = LOutput.Object();
  ASSERT_NE(nullptr, LObject);
  EXPECT_EQ("service", LObject->Get("source", ""));
  EXPECT_EQ(LPlace->City, LObject->Get("city", ""));
  const TJSONObject* LDatabase = ObjectMember(LObject, "database");
  ASSERT_NE(nullptr, LDatabase) << LJson.Out;
  EXPECT_EQ(LDatabasePlace->City, LDatabase->Get("city", ""));
  EXPECT_EQ(LDatabasePlace->Code, LDatabase->Get("country", ""));
  const TJSONData* LDiffer = LObject->Find("countries_differ");
  ASSERT_TRUE(LDiffer && LDiffer->JSONType() == jtBoolean) << LJson.Out;
  EXPECT_TRUE(static_cast<const TJSONBoolean*>(LDiffer)->GetValue());
  EXPECT_EQ("exitwatch-cli: warning: The local city database places the exit " + LAddress + " in " +
                LDatabasePlace->Code + ", but the geolocation service says " + LPlace->Country +
                ". Databases often disagree; over plain http the exit could also have forged the service's "
                "answer.\n",
            LJson.Err);
}

// ---- watch, and the exit's country

namespace {

// The lines of AText, without their line feeds.
std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> LLines;
  size_t LStart = 0;
  for (size_t LEnd; (LEnd = AText.find('\n', LStart)) != std::string::npos; LStart = LEnd + 1)
    LLines.push_back(AText.substr(LStart, LEnd - LStart));
  if (LStart < AText.size()) LLines.push_back(AText.substr(LStart));
  return LLines;
}

// The stand-in's requests after the first ASkip: the exits that carried them.
std::vector<std::string> SourcesAfter(const TGeoServicePeer& AService, size_t ASkip) {
  std::vector<std::string> LSources;
  std::ifstream LLog(AService.LogFile());
  size_t LIndex = 0;
  for (std::string LLine; std::getline(LLog, LLine);)
    if (!LLine.empty() && LIndex++ >= ASkip) LSources.push_back(LLine.substr(0, LLine.find(' ')));
  return LSources;
}

size_t RequestCount(const TGeoServicePeer& AService) {
  return SourcesAfter(AService, 0).size();
}

bool BooleanMember(const TJSONObject* AObject, const char* AName, bool& VValue) {
  const TJSONData* LData = AObject ? AObject->Find(AName) : nullptr;
  if (!LData || LData->JSONType() != jtBoolean) return false;
  VValue = static_cast<const TJSONBoolean*>(LData)->GetValue();
  return true;
}

// An RFC 3339 time in UTC to the second, as seconds since the epoch; -1 for
// any other text.
long long RfcTime(const std::string& AText) {
  std::tm LTm{};
  const char* LEnd = strptime(AText.c_str(), "%Y-%m-%dT%H:%M:%SZ", &LTm);
  if (!LEnd || *LEnd != '\0' || AText.size() != 20) return -1;
  return static_cast<long long>(timegm(&LTm));
}

// A watch's JSON lines against the stand-in's requests, one per line in
// order: each names the exit that carried its request, "changed" says
// whether that exit differs from the previous line's, and the summary on
// standard error counts them. Returns the changes.
int ExpectWatchLines(const peers::TProcessRun& ARun, const TTorNetwork& ANet,
                     const std::vector<std::string>& ASources, size_t ALines, int AEvery) {
  const std::vector<std::string> LLines = Lines(ARun.Out);
  EXPECT_EQ(ALines, LLines.size()) << ARun.Out;
  EXPECT_EQ(ALines, ASources.size());
  int LChanges = 0;
  long long LPreviousTime = -1;
  std::string LPreviousCircuit;
  for (size_t i = 0; i < std::min({ALines, LLines.size(), ASources.size()}); ++i) {
    SCOPED_TRACE("line " + std::to_string(i) + ": " + LLines[i]);
    const TJsonOutput LLine(LLines[i]);
    const TJSONObject* LObject = LLine.Object();
    const TExitPlace* LPlace = ExitPlace(ASources[i]);
    if (!LObject || !LPlace) {
      ADD_FAILURE() << "not an exit's: " << ASources[i];
      continue;
    }
    ExpectCheckOf(LObject, ANet, ASources[i], LPlace->City, LPlace->Country);
    const long long LTime = RfcTime(LObject->Get("time", ""));
    EXPECT_GT(LTime, 0) << LObject->Get("time", "");
    if (LPreviousTime > 0 && AEvery > 0) {
      EXPECT_GE(LTime - LPreviousTime, AEvery);
    }
    LPreviousTime = LTime;
    bool LChanged = true;
    EXPECT_TRUE(BooleanMember(LObject, "changed", LChanged)) << LLines[i];
    EXPECT_EQ(i > 0 && ASources[i] != ASources[i - 1], LChanged);
    if (LChanged) ++LChanges;
    // Tor's circuit of the check; another exit is another circuit.
    const std::string LCircuit = LObject->Get("circuit", "");
    EXPECT_FALSE(LCircuit.empty());
    bool LNewCircuit = false;
    if (i == 0) {
      EXPECT_EQ(nullptr, LObject->Find("new_circuit"));
    } else {
      EXPECT_TRUE(BooleanMember(LObject, "new_circuit", LNewCircuit));
      EXPECT_EQ(LCircuit != LPreviousCircuit, LNewCircuit);
      if (LChanged) {
        EXPECT_TRUE(LNewCircuit);
      }
    }
    LPreviousCircuit = LCircuit;
  }
  EXPECT_NE(std::string::npos, ARun.Err.find("exitwatch-cli: watch ended after " + std::to_string(ALines) +
                                             " check(s): " + std::to_string(LChanges) +
                                             " change(s) of the exit, 0 failure(s)\n"))
      << ARun.Err;
  return LChanges;
}

}  // namespace

// watch --every 10 --count 3: three JSON lines, ten seconds apart, each
// with the exit that carried its request.
TEST_F(CliTestNet, WatchPrintsOneLinePerCheckWithTheExitTheServiceSaw) {
  TGeoServicePeer& LService = TruthfulService();
  TCliEnvironment LEnvironment;
  UseTheClient(LEnvironment, LService);
  const size_t LBefore = RequestCount(LService);
  const peers::TProcessRun LRun = Run({"--json", "watch", "--every", "10", "--count", "3"});
  ASSERT_EQ(0, LRun.ExitCode) << LRun.Out << LRun.Err;
  ExpectWatchLines(LRun, Net(), SourcesAfter(LService, LBefore), 3, 10);
  // Nothing was renewed.
  EXPECT_EQ(std::string::npos, LRun.Out.find("\"renewed\":true")) << LRun.Out;
  EXPECT_EQ(std::string::npos, LRun.Err.find("renewed:")) << LRun.Err;
}

// A renewal that another program makes between two checks: the second
// check's line says it was not the watch's, Tor's circuit changed, and a
// note on standard error names both circuits.
TEST_F(CliTestNet, WatchNotesANewCircuitItDidNotAskFor) {
  TGeoServicePeer& LService = TruthfulService();
  TCliEnvironment LEnvironment;
  UseTheClient(LEnvironment, LService);
  const size_t LBefore = RequestCount(LService);
  std::string LOthersAnswer;
  // Once the first check reached the service: NEWNYM over a connection of
  // the test's own. The last renewal was more than 10 s ago (the watch
  // before renews nothing), so Tor switches at once.
  std::thread LOther([&] {
    const auto LGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (RequestCount(LService) == LBefore && std::chrono::steady_clock::now() < LGiveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    LOthersAnswer = testnet::detail::ControlExchange(Net(), {"SIGNAL NEWNYM"});
  });
  const peers::TProcessRun LRun = Run({"--json", "watch", "--every", "10", "--count", "2"});
  LOther.join();
  EXPECT_EQ(0u, LOthersAnswer.find("250 OK\r\n250 OK\r\n")) << LOthersAnswer;
  ASSERT_EQ(0, LRun.ExitCode) << LRun.Out << LRun.Err;
  ExpectWatchLines(LRun, Net(), SourcesAfter(LService, LBefore), 2, 10);
  const std::vector<std::string> LLines = Lines(LRun.Out);
  ASSERT_EQ(2u, LLines.size());
  const TJsonOutput LFirst(LLines[0]), LSecond(LLines[1]);
  ASSERT_TRUE(LFirst.Object() && LSecond.Object());
  bool LRenewed = true, LNewCircuit = false;
  EXPECT_TRUE(BooleanMember(LSecond.Object(), "renewed", LRenewed));
  EXPECT_FALSE(LRenewed);
  EXPECT_TRUE(BooleanMember(LSecond.Object(), "new_circuit", LNewCircuit));
  EXPECT_TRUE(LNewCircuit) << LRun.Out;
  const std::string LOld = LFirst.Object()->Get("circuit", ""), LNew = LSecond.Object()->Get("circuit", "");
  // Either note, as Tor's CIRC events did or did not report the old
  // circuit's end before the second check.
  const std::string LStillOpen = "exitwatch-cli: Tor put this check on a new circuit (" + LNew +
                                 "; the last check's was " + LOld + ") without a renewal.\n";
  const std::string LClosed = "exitwatch-cli: Tor put this check on a new circuit (" + LNew +
                              ") without a renewal: the last check's circuit (" + LOld + ") closed (";
  EXPECT_TRUE(LRun.Err.find(LStillOpen) != std::string::npos || LRun.Err.find(LClosed) != std::string::npos)
      << LRun.Err;
  std::cout << "[ watch    ] the old circuit was "
            << (LRun.Err.find(LClosed) != std::string::npos ? "reported closed" : "still open") << "\n";
}

// watch --renew-every 12 --count 3: a renewal before the second and the
// third check, each reported, and those checks say whether the exit changed.
TEST_F(CliTestNet, WatchRenewEveryReportsTheChangesItMade) {
  TGeoServicePeer& LService = TruthfulService();
  TCliEnvironment LEnvironment;
  UseTheClient(LEnvironment, LService);
  const size_t LBefore = RequestCount(LService);
  const peers::TProcessRun LRun = Run({"watch", "--renew-every", "12", "--count", "3", "--json"});
  ASSERT_EQ(0, LRun.ExitCode) << LRun.Out << LRun.Err;
  const int LChanges = ExpectWatchLines(LRun, Net(), SourcesAfter(LService, LBefore), 3, 12);
  std::cout << "[ watch    ] two renewals changed the exit " << LChanges << " time(s)\n";
  const std::vector<std::string> LLines = Lines(LRun.Out);
  for (size_t i = 0; i < LLines.size(); ++i) {
    const TJsonOutput LLine(LLines[i]);
    bool LRenewed = false;
    EXPECT_TRUE(BooleanMember(LLine.Object(), "renewed", LRenewed)) << LLines[i];
    EXPECT_EQ(i > 0, LRenewed) << LLines[i];
  }
  size_t LReports = 0;
  for (size_t LAt = 0; (LAt = LRun.Err.find("exitwatch-cli: renewed: Tor switched to new circuits", LAt)) !=
                       std::string::npos;
       ++LAt)
    ++LReports;
  EXPECT_EQ(2u, LReports) << LRun.Err;
}

// SIGINT while the check waits for a service that never answers, and
// SIGTERM while the watch waits for its next check: either ends the watch
// within a second, with exit code 0 and the summary.
TEST_F(CliTestNet, WatchEndsAtOnceOnSigintMidCheckAndSigtermBetweenChecks) {
  using TClock = std::chrono::steady_clock;
  TCliEnvironment LEnvironment;
  UseTheClient(LEnvironment, TruthfulService());
  struct TCase {
    const char* Name;
    int Signal;
    bool Silent;  // the service never answers: the signal comes mid-check
  };
  for (const TCase& LCase :
       {TCase{"SIGINT mid-check", SIGINT, true}, TCase{"SIGTERM between checks", SIGTERM, false}}) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LSilent;
    LSilent.SetStepTimeout(40000);
    LSilent.ReceiveUntil("\r\n\r\n").WaitSignal();
    const std::uint16_t LSilentPort = LSilent.Start();
    TGeoServicePeer& LService = TruthfulService();
    const size_t LBefore = RequestCount(LService);
    std::atomic<bool> LSent{false};
    TClock::time_point LSentAt;
    // The signal goes to this process only while the watch has its
    // handlers: once the request reached the service, which the watch's
    // first check sends.
    std::thread LSender([&] {
      const auto LGiveUp = TClock::now() + std::chrono::seconds(30);
      bool LReady = false;
      while (!LReady && TClock::now() < LGiveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        LReady = LCase.Silent ? LSilent.WaitForStep(1, 0) : RequestCount(LService) > LBefore;
      }
      if (!LReady) return;
      // Mid-check: the request waits for its answer; between checks: the
      // line was printed and the next check is ten seconds away.
      std::this_thread::sleep_for(std::chrono::milliseconds(LCase.Silent ? 300 : 1500));
      LSentAt = TClock::now();
      LSent = true;
      ::kill(::getpid(), LCase.Signal);
    });
    const peers::TProcessRun LRun =
        RunCliHere({"watch", "--every", "10"}, ServiceAt(LCase.Silent ? LSilentPort : LService.Port()));
    const TClock::time_point LEnded = TClock::now();
    LSender.join();
    LSilent.Signal();
    ASSERT_TRUE(LSent.load()) << "the check never reached the service: " << LRun.Err;
    const auto LTook = std::chrono::duration_cast<std::chrono::milliseconds>(LEnded - LSentAt).count();
    std::cout << "[ watch    ] " << LCase.Name << ": ended " << LTook << " ms after the signal\n";
    EXPECT_LT(LTook, 1000);
    EXPECT_EQ(0, LRun.ExitCode) << LRun.Err;
    if (LCase.Silent) {
      EXPECT_EQ("", LRun.Out);
      EXPECT_EQ("exitwatch-cli: watch ended after 0 check(s): 0 change(s) of the exit, 0 failure(s)\n",
                LRun.Err);
    } else {
      // "TIME CITY, COUNTRY via exit ..."
      const std::vector<std::string> LLines = Lines(LRun.Out);
      ASSERT_EQ(1u, LLines.size()) << LRun.Out;
      const TExitPlace* LPlace = ExitPlace(LastSource(LService));
      ASSERT_NE(nullptr, LPlace);
      EXPECT_GT(RfcTime(LLines[0].substr(0, 20)), 0) << LLines[0];
      EXPECT_EQ(" " + std::string(LPlace->City) + ", " + LPlace->Country + " via exit ",
                LLines[0].substr(20, std::strlen(LPlace->City) + std::strlen(LPlace->Country) + 13))
          << LLines[0];
      EXPECT_NE(std::string::npos,
                LRun.Err.find(
                    "exitwatch-cli: watch ended after 1 check(s): 0 change(s) of the exit, 0 failure(s)\n"))
          << LRun.Err;
    }
  }
}

// renew --country CC --confirm ends on an exit of that country by Tor's
// GeoIP data; GETCONF shows ExitNodes set, and --any-country resets it.
TEST_F(CliTestNet, RenewCountryConfirmEndsInThatCountryAndAnyCountryResetsIt) {
  TGeoServicePeer& LService = TruthfulService();
  TCliEnvironment LEnvironment;
  UseTheClient(LEnvironment, LService);
  // The other tests share this Tor: ExitNodes goes back whatever happens.
  TScopeGuard LReset([this] { testnet::detail::ControlExchange(Net(), {"RESETCONF ExitNodes"}); });

  // ExitNodes as the network has it (unset): the login's "250 OK", then
  // GETCONF's answer and QUIT's.
  const std::string LUnset = testnet::detail::ControlExchange(Net(), {"GETCONF ExitNodes"});
  ASSERT_EQ(0u, LUnset.find("250 OK\r\n250 ExitNodes")) << LUnset;

  // A country other than the last exit's, so that the exit has to move.
  const peers::TProcessRun LCheck = Run({"--json", "check"});
  ASSERT_EQ(0, LCheck.ExitCode) << LCheck.Err;
  const std::string LFirst = LastSource(LService);
  std::vector<const TExitPlace*> LOthers;
  for (const TExitPlace& LPlace : KExitPlaces)
    if (LFirst != LPlace.Address) LOthers.push_back(&LPlace);
  ASSERT_EQ(3u, LOthers.size()) << LFirst;
  // An exit that is not usable yet cannot be reached: then any of the
  // three will do.
  const bool LAllUsable = Net().UsableExits() == static_cast<int>(std::size(KExitPlaces));
  std::string LCodes, LExitNodes;
  for (size_t i = 0; i < (LAllUsable ? 1 : LOthers.size()); ++i) {
    LCodes += (i ? "," : "") + std::string(LOthers[i]->Country);
    LExitNodes += (i ? ",{" : "{") + std::string(LOthers[i]->TorCountry) + "}";
  }

  const peers::TProcessRun LRun = Run({"--json", "renew", "--country", LCodes, "--confirm", "--rounds", "3"});
  ASSERT_EQ(0, LRun.ExitCode) << LRun.Out << LRun.Err;
  const TJsonOutput LOutput(LRun.Out);
  bool LIn = false;
  ASSERT_TRUE(BooleanMember(LOutput.Object(), "in_countries", LIn)) << LRun.Out;
  EXPECT_TRUE(LIn);
  EXPECT_NE(std::string::npos, LRun.Out.find("\"countries\":[\"" + LCodes.substr(0, 2) + "\"")) << LRun.Out;
  const std::string LLast = LastSource(LService);
  const TExitPlace* LLastPlace = ExitPlace(LLast);
  ASSERT_NE(nullptr, LLastPlace) << LLast;
  EXPECT_NE(std::string::npos, LCodes.find(LLastPlace->Country)) << LLast << " is not in " << LCodes;
  ExpectCheckOf(ObjectMember(LOutput.Object(), "after"), Net(), LLast, LLastPlace->City, LLastPlace->Country);
  EXPECT_NE(
      std::string::npos,
      LRun.Err.find("exitwatch-cli: note: ExitNodes is now " + LExitNodes +
                    " in Tor's running configuration, not in torrc (nothing is saved); this affects every "
                    "program that uses this Tor"))
      << LRun.Err;
  EXPECT_NE(std::string::npos, testnet::detail::ControlExchange(Net(), {"GETCONF ExitNodes"})
                                   .find("250 ExitNodes=" + LExitNodes + "\r\n"));

  const peers::TProcessRun LAny = Run({"renew", "--any-country"});
  ASSERT_EQ(0, LAny.ExitCode) << LAny.Err;
  // At once, or after Tor's delay: the last renewal may be recent.
  EXPECT_EQ(0u, LAny.Out.find("Tor switched to new circuits ")) << LAny.Out;
  EXPECT_NE(std::string::npos, LAny.Err.find("exitwatch-cli: note: ExitNodes is reset to Tor's default"))
      << LAny.Err;
  // Tor's answer as before the change: RESETCONF gives the default back.
  const std::string LAfter = testnet::detail::ControlExchange(Net(), {"GETCONF ExitNodes"});
  std::cout << "[ country  ] GETCONF ExitNodes before and after: " << LAfter.substr(LAfter.find("\r\n") + 2);
  EXPECT_EQ(LUnset, LAfter);
  // SETCONF with an empty value gives the same answer; RESETCONF is used
  // because it says "the default" whatever the option's type.
  EXPECT_EQ("250 OK\r\n250 OK\r\n250 OK\r\n" + LUnset.substr(LUnset.find("\r\n") + 2),
            testnet::detail::ControlExchange(
                Net(), {"SETCONF ExitNodes={de}", "SETCONF ExitNodes=", "GETCONF ExitNodes"}));
}
