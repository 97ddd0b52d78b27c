// exitwatch-cli against the private Tor network of AppTestNetwork.h: the
// geolocation stand-in answers by the address each request came from, and
// each exit's streams come from its own loopback address, so the tests know
// which exit carried the check. Tor's view of that exit must name it; a
// stand-in that lies about the country draws the warning; renew --confirm
// must reach another exit within its rounds.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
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
