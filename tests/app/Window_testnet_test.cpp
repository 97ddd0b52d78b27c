// The real window, under Xvfb, on the private Tor network on loopback: its
// own "check" and "change tor exit node", with the settings a user would
// give in the environment. The exits reach the geolocation stand-in each
// from an address of its own, and the stand-in answers with the city of the
// address a request came from, so the city in the message box names the
// exit that carried the request; after a change of exit node (and Tor's
// rate limit) a later "check" shows another exit's city.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "EnvironmentScope.h"
#include "GtkTestSupport.h"
#include "LocalModeSupport.h"
#include "LocationCheckSupport.h"
#include "MainFormSupport.h"
#include "TestNetwork.h"
#include "TorWatcher.h"
#include "unit1.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using peers::TGeoServicePeer;
using testsupport::TDialogAnswerer;
using testsupport::TSeenDialog;

// One change of exit node then one request reached another exit in about
// two cases of three on such a network: eight rounds without another city
// would be a fault, as would rounds that outlast this bound.
constexpr int KMaxRounds = 8;
constexpr auto KRoundsBound = 150s;
// Tor switches at once, or when the rest of its 10 s rate limit has passed.
constexpr int KSwitchBoundMs = 20000;

using testsupport::TEnvScope;

// A request as the stand-in logged it: "<source address> <source port>
// <behaviour> <request line>".
struct TLoggedRequest {
  std::string Source;
  std::string Behaviour;
  std::string RequestLine;
};

std::vector<TLoggedRequest> LoggedRequests(const TGeoServicePeer& AService) {
  std::vector<TLoggedRequest> LRequests;
  std::ifstream LLog(AService.LogFile());
  for (std::string LLine; std::getline(LLog, LLine);) {
    std::istringstream LIn(LLine);
    TLoggedRequest LRequest;
    std::string LPort;
    if (!(LIn >> LRequest.Source >> LPort >> LRequest.Behaviour)) continue;
    // The first line says where the stand-in listens.
    if (LRequest.Source == "listening") continue;
    std::getline(LIn >> std::ws, LRequest.RequestLine);
    LRequests.push_back(LRequest);
  }
  return LRequests;
}

std::string StatusText(int APanel = 0) {
  TStatusPanel* LPanel = Form1->StatusBar1->GetPanels()->Items(APanel);
  const char* LShown = gtk_label_get_text(GTK_LABEL(LPanel->GetLabelHandle()));
  EXPECT_EQ(LPanel->GetText(), LShown ? LShown : "");
  return LPanel->GetText();
}

long MsSince(TClock::time_point AStart) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count());
}

// What one press of "check" showed, and what reached the stand-in.
struct TCheckPress {
  std::vector<TSeenDialog> Boxes;
  int Unclosed = 0;
  std::string StatusBefore;
  std::string StatusWhileOpen = "(no box)";
  std::string StatusAfter;
  std::string TorPanelAfter;  // panel 1: Tor's view of the exit
  std::vector<TLoggedRequest> Requests;
  long Ms = 0;
};

class WindowTestnet : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      FNet = &testnet::NetworkWithGeoService();
      FService = &testnet::GeoServiceAt80();
    } catch (const peers::EPeerError& E) {
      FAIL() << E.what();
    }
    FSettings.Set(testnet::KGeoServiceName, TGeoServicePeer::TokenBySource);
    FSettings.SetSocksAddress("127.0.0.1:" + std::to_string(FNet->SocksPort()));
    FControlAddress.Set("127.0.0.1:" + std::to_string(FNet->ControlPort()));
    FPassword.Set(FNet->ControlPassword());

    testsupport::CreateMainForm();
  }
  void TearDown() override { FreeAndNil(Form1); }

  TCheckPress PressCheck() {
    TCheckPress LPress;
    LPress.StatusBefore = StatusText();
    const size_t LBefore = LoggedRequests(*FService).size();
    {
      TDialogAnswerer LAnswerer([&LPress](GtkDialog* ADialog, const TSeenDialog&) {
        LPress.StatusWhileOpen = StatusText();
        testsupport::ClickDialogButton(ADialog, "_OK");
      });
      const auto LStart = TClock::now();
      gtk_button_clicked(GTK_BUTTON(Form1->Button1->GetHandle()));
      // The check runs on its worker; its box comes on the loop.
      EXPECT_TRUE(testsupport::RunLoopUntil([] { return !Form1->GetBusy(); }, 60000));
      LPress.Ms = MsSince(LStart);
      LPress.Boxes = LAnswerer.Seen;
      LPress.Unclosed = LAnswerer.Unclosed;
    }
    LPress.StatusAfter = StatusText();
    LPress.TorPanelAfter = StatusText(1);
    const std::vector<TLoggedRequest> LAll = LoggedRequests(*FService);
    if (LAll.size() > LBefore) LPress.Requests.assign(LAll.begin() + static_cast<long>(LBefore), LAll.end());
    return LPress;
  }

  // The boxes that a press of "change tor exit node" showed (each answered
  // with OK).
  std::vector<std::string> PressChangeExitNode() {
    TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
    gtk_button_clicked(GTK_BUTTON(Form1->Button2->GetHandle()));
    EXPECT_TRUE(testsupport::RunLoopUntil([] { return !Form1->GetBusy(); }, 30000));
    testsupport::RunLoopUntil([] { return false; }, 300);
    std::vector<std::string> LTexts;
    for (const TSeenDialog& LSeen : LAnswerer.Seen) LTexts.push_back(LSeen.Text);
    return LTexts;
  }

  // Checks that APress showed the location of the exit its one request came
  // from, in the box and then in the status bar; that exit's place, or
  // nullptr (with a failure) when anything differs.
  const testnet::TExitPlace* ExitLocationShown(const TCheckPress& APress) {
    EXPECT_EQ(0, APress.Unclosed);
    if (APress.Boxes.size() != 1) {
      ADD_FAILURE() << APress.Boxes.size() << " boxes";
      return nullptr;
    }
    const TSeenDialog& LBox = APress.Boxes[0];
    EXPECT_EQ(GTK_MESSAGE_OTHER, LBox.MessageType);
    EXPECT_EQ(std::vector<std::string>{"_OK"}, LBox.Buttons);
    if (APress.Requests.size() != 1) {
      ADD_FAILURE() << APress.Requests.size()
                    << " requests reached the stand-in; the box said: " << LBox.Text;
      return nullptr;
    }
    const TLoggedRequest& LRequest = APress.Requests[0];
    EXPECT_EQ("by-source", LRequest.Behaviour);
    EXPECT_EQ(std::string("GET /?token=") + TGeoServicePeer::TokenBySource + " HTTP/1.1",
              LRequest.RequestLine);
    const testnet::TExitPlace* LPlace = testnet::PlaceAt(LRequest.Source);
    const peers::TTorNetwork::TExit* LExit = FNet->ExitAt(LRequest.Source);
    if (!LExit || !LPlace) {
      ADD_FAILURE() << "the request came from " << LRequest.Source << ", which is no exit's address";
      return nullptr;
    }
    const std::string LExpected = std::string("Location: ") + LPlace->City + ", " + LPlace->Country;
    EXPECT_EQ(LExpected, LBox.Text);
    // The status bar changes only once the box is closed.
    EXPECT_EQ(APress.StatusBefore, APress.StatusWhileOpen);
    EXPECT_EQ(LExpected, APress.StatusAfter);
    // Tor's view names the exit the stand-in saw, with the country of the
    // client's GeoIP file, which agrees with the stand-in's: no warning.
    std::string LTorCountry = LPlace->TorCountry;
    for (char& c : LTorCountry) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string LTorView =
        "Exit: " + LExit->Nickname + " at " + LRequest.Source + ", " + LTorCountry + " per Tor";
    EXPECT_EQ(LTorView, APress.TorPanelAfter);
    return LBox.Text == LExpected && APress.StatusAfter == LExpected && APress.TorPanelAfter == LTorView
               ? LPlace
               : nullptr;
  }

  peers::TTorNetwork* FNet = nullptr;
  TGeoServicePeer* FService = nullptr;
  testsupport::TGeoSettingsScope FSettings;
  TEnvScope FControlAddress{"EXITWATCH_TOR_CONTROL_ADDRESS"};
  TEnvScope FPassword{"EXITWATCH_CONTROL_PASSWORD"};
};

}  // namespace

// "check" shows the city of the exit that carried its request, first in the
// box, then in the status bar; "change tor exit node" shows nothing and
// makes Tor switch; "check" again, round by round, until another exit's
// city shows.
TEST_F(WindowTestnet, CheckShowsTheExitsCityAndAChangeOfExitNodeLeadsToAnother) {
  ::testing::Test::RecordProperty("bootstrap_ms", std::to_string(FNet->BootstrapMs()));
  TTorWatcher LWatcher(FNet->ControlPort(), TTorWatcher::PasswordLogin(FNet->ControlPassword()));
  ASSERT_TRUE(LWatcher.Ready()) << LWatcher.Error();

  const TCheckPress LFirst = PressCheck();
  const testnet::TExitPlace* LBefore = ExitLocationShown(LFirst);
  ASSERT_NE(nullptr, LBefore);
  std::cout << "[ window   ] " << LFirst.Boxes[0].Text << " (" << LBefore->Address << "; "
            << LFirst.TorPanelAfter << ") in " << LFirst.Ms << " ms\n";

  const auto LStart = TClock::now();
  int LRounds = 0;
  const testnet::TExitPlace* LAfter = LBefore;
  while (LAfter == LBefore && LRounds < KMaxRounds && TClock::now() - LStart < KRoundsBound) {
    ++LRounds;
    SCOPED_TRACE("round " + std::to_string(LRounds));
    const auto LAsked = TClock::now();
    ASSERT_EQ(std::vector<std::string>{}, PressChangeExitNode());
    ASSERT_TRUE(LWatcher.SawNewnym(KSwitchBoundMs)) << "Tor did not report a switch to new circuits";
    const long LSwitchMs = MsSince(LAsked);
    const TCheckPress LNext = PressCheck();
    LAfter = ExitLocationShown(LNext);
    ASSERT_NE(nullptr, LAfter);
    std::cout << "[ window   ] round " << LRounds << ": switch after " << LSwitchMs << " ms, "
              << LNext.Boxes[0].Text << " (" << LAfter->Address << ") in " << LNext.Ms << " ms\n";
  }
  ::testing::Test::RecordProperty("rounds_to_another_city", std::to_string(LRounds));
  std::cout << "[ window   ] another city after " << LRounds << " round(s), " << MsSince(LStart) << " ms\n";
  EXPECT_NE(LBefore, LAfter) << "still " << LBefore->City << " after " << LRounds << " rounds in "
                             << MsSince(LStart) << " ms";
}

// With an empty ControlPassword and the control socket as TorControlAddress,
// "change tor exit node" logs in with Tor's cookie, shows nothing, and Tor
// switches.
TEST_F(WindowTestnet, ChangeOfExitNodeOverTheControlSocketWithTheCookie) {
  TTorWatcher LWatcher(FNet->ControlPort(), TTorWatcher::PasswordLogin(FNet->ControlPassword()));
  ASSERT_TRUE(LWatcher.Ready()) << LWatcher.Error();
  FControlAddress.Set("unix:" + FNet->ControlSocket());
  FPassword.Set("");
  ASSERT_EQ(std::vector<std::string>{}, PressChangeExitNode());
  EXPECT_TRUE(LWatcher.SawNewnym(KSwitchBoundMs)) << "Tor did not report a switch to new circuits";
  // And "check" still works afterwards, through the new circuits.
  EXPECT_NE(nullptr, ExitLocationShown(PressCheck()));
}

// ---- Without a geolocation service

namespace {

// The window with GeoServiceHost empty: the probe's destination, the
// control port with its password.
class WindowLocalTestnet : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      FNet = &testnet::Network();
    } catch (const peers::EPeerError& E) {
      FAIL() << E.what();
    }
    ASSERT_EQ("", testsupport::MapProbeName(*FNet));
    ASSERT_NE(0, FProbe.Port());
    FSettings.SetSocksAddress("127.0.0.1:" + std::to_string(FNet->SocksPort()));
    FControlAddress.Set("127.0.0.1:" + std::to_string(FNet->ControlPort()));
    FPassword.Set(FNet->ControlPassword());
    FProbeAddress.Set(std::string(testsupport::KProbeName) + ":" + std::to_string(FProbe.Port()));
    testsupport::CreateMainForm();
  }
  void TearDown() override { FreeAndNil(Form1); }

  // Presses "check" and answers its one box: the box's text, and the
  // status bar's afterwards; the exit the probe reached goes to VExit.
  std::string PressCheck(std::string& VStatus, std::string& VExit) {
    const size_t LBefore = FProbe.Sources().size();
    TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
    gtk_button_clicked(GTK_BUTTON(Form1->Button1->GetHandle()));
    EXPECT_EQ(1u, LAnswerer.Seen.size());
    VStatus = StatusText();
    const std::vector<std::string> LSources = FProbe.Sources();
    EXPECT_EQ(LBefore + 1, LSources.size());
    VExit = LSources.size() > LBefore ? LSources.back() : std::string();
    return LAnswerer.Seen.empty() ? std::string() : LAnswerer.Seen[0].Text;
  }

  peers::TTorNetwork* FNet = nullptr;
  testsupport::TProbeDestination FProbe;
  testsupport::TGeoSettingsScope FSettings;
  TEnvScope FControlAddress{"EXITWATCH_TOR_CONTROL_ADDRESS"};
  TEnvScope FPassword{"EXITWATCH_CONTROL_PASSWORD"};
  TEnvScope FProbeAddress{"EXITWATCH_EXIT_PROBE_ADDRESS"};
  TEnvScope FDatabase{"EXITWATCH_GEO_DATABASE_FILE"};
};

}  // namespace

// The box names the city of the probe's exit from the database and, on a
// line of its own, the source; the status bar the location alone. Without
// the database, Tor's country and the city unknown in words.
TEST_F(WindowLocalTestnet, CheckShowsTheProbesExitFromTheDatabaseOrTorsGeoIP) {
  FDatabase.Set(testsupport::ExitDatabase());
  std::string LStatus, LExit;
  const std::string LBox = PressCheck(LStatus, LExit);
  const testsupport::TDatabasePlace* LPlace = testsupport::DatabasePlaceAt(LExit);
  ASSERT_NE(nullptr, LPlace) << "the probe came from " << LExit << "; the box said " << LBox;
  const std::string LLocation = std::string("Location: ") + LPlace->City + ", " + LPlace->Code;
  EXPECT_EQ(LLocation + "\nfrom Tor's directory and the local database Test-City, 2026-12-01", LBox);
  EXPECT_EQ(LLocation, LStatus);
  std::cout << "[ window   ] " << LBox << " (" << LExit << ")\n";

  FDatabase.Set("");
  const std::string LGeoIPBox = PressCheck(LStatus, LExit);
  const testnet::TExitPlace* LTorPlace = testnet::PlaceAt(LExit);
  ASSERT_NE(nullptr, LTorPlace) << LExit;
  EXPECT_EQ(std::string("Location: city unknown, ") + LTorPlace->Country + "\nfrom Tor's GeoIP data",
            LGeoIPBox);
  EXPECT_EQ(std::string("Location: city unknown, ") + LTorPlace->Country, LStatus);
}
