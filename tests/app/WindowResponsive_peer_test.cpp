// The window while a command waits: dante in front of a geolocation
// stand-in that keeps silent for 20 s, the real window under Xvfb, pressed
// through the X server, and pinged as a window manager pings it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "AppResourceStrings.h"
#include "CheckScope.h"
#include "EnvironmentScope.h"
#include "ExitCheck.h"
#include "GtkTestSupport.h"
#include "LocationCheckSupport.h"
#include "LoopbackServer.h"
#include "MainFormSupport.h"
#include "Peers.h"
#include "XWindowClient.h"
#include "unit1.h"

// After gtest's headers: Xlib's macros (None, Bool, Status) break them.
#include <gdk/gdkx.h>

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using peers::TDanteMode;
using peers::TDantePeer;
using peers::TGeoServicePeer;
using testsupport::TGeoSettingsScope;

constexpr int KStallSeconds = 20;

TDantePeer& Dante() {
  return static_cast<TDantePeer&>(peers::SharedDaemon("dante", []() -> std::unique_ptr<peers::TPeerDaemon> {
    return std::make_unique<TDantePeer>(TDanteMode::Socks4And5NoAuth);
  }));
}

// A stand-in of its own: the shared one stalls for 600 s.
TGeoServicePeer& StallingService() {
  return static_cast<TGeoServicePeer&>(
      peers::SharedDaemon("geo-stall-20", []() -> std::unique_ptr<peers::TPeerDaemon> {
        TGeoServicePeer::TOptions LOptions;
        LOptions.StallSeconds = KStallSeconds;
        return std::make_unique<TGeoServicePeer>(LOptions);
      }));
}

// The stand-in's log lines with the behaviour "stall".
int StalledRequests(const TGeoServicePeer& AService) {
  std::ifstream LLog(AService.LogFile());
  int LCount = 0;
  for (std::string LLine; std::getline(LLog, LLine);)
    if (LLine.find(" stall ") != std::string::npos) ++LCount;
  return LCount;
}

// A press as a user makes it: a button press and release that the X server
// delivers to the button's input window. GTK sends no press to an
// insensitive button.
void RealPress(TButton* AButton) {
  GtkWidget* LWidget = AButton->GetHandle();
  GdkWindow* LTarget = gtk_button_get_event_window(GTK_BUTTON(LWidget));
  const GtkAllocation LSize = testsupport::AllocationOf(LWidget);
  for (GdkEventType LType : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE})
    gdk_test_simulate_button(LTarget, LSize.width / 2, LSize.height / 2, 1, GdkModifierType(0), LType);
}

class WindowResponsivePeers : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::CreateMainForm(); }
  void TearDown() override { FreeAndNil(Form1); }

  static std::string PanelText(int AIndex) {
    return Form1->StatusBar1->GetPanels()->Items(AIndex)->GetText();
  }
};

}  // namespace

// During a check that waits 20 s for the service, every ping is answered
// within 200 ms, both buttons are insensitive and panel 0 says so; a second
// press of either does nothing (the stand-in sees one request); the failure
// box comes when the wait ends, and panel 0 gets its old text back.
TEST_F(WindowResponsivePeers, StaysResponsiveWhileTheServiceStalls) {
  TDantePeer& LDante = Dante();
  TGeoServicePeer& LService = StallingService();
  TGeoSettingsScope LSettings;
  LSettings.Set("localhost", TGeoServicePeer::TokenStall);
  LSettings.SetSocksAddress("127.0.0.1:" + std::to_string(LDante.Port()));
  // Tor's view stays unknown: nothing listens for control connections.
  testsupport::TEnvScope LControl("EXITWATCH_TOR_CONTROL_ADDRESS");
  LControl.Set("127.0.0.1:" + std::to_string(TLoopbackServer::UnusedPort()));
  int LRenewals = 0;
  TCheckScope LCheck([&] {
    TCheckTargets LTargets;
    LTargets.ServicePort = LService.Port();
    return CheckExit(LTargets);
  });
  const detail::TRenewTorCircuitRoutine LSavedRenew =
      detail::SetRenewTorCircuitRoutine([&LRenewals] { ++LRenewals; });
  TScopeGuard LRestoreRenew([&LSavedRenew] { detail::SetRenewTorCircuitRoutine(LSavedRenew); });

  Form1->StatusBar1->GetPanels()->Items(0)->SetText("Location: Berlin, DE");
  const int LRequestsBefore = StalledRequests(LService);
  const Window LXid = GDK_WINDOW_XID(gtk_widget_get_window(Form1->GetHandle()));
  testsupport::TPinger LPinger(LXid, 100ms, 2000ms);
  testsupport::TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));

  const auto LPressed = TClock::now();
  RealPress(Form1->Button1);
  ASSERT_TRUE(testsupport::RunLoopUntil([] { return !Form1->Button1->GetEnabled(); }, 3000))
      << "the press did not start the check";
  EXPECT_EQ(RSWindowChecking, PanelText(0));
  EXPECT_FALSE(gtk_widget_get_sensitive(Form1->Button1->GetHandle()));
  EXPECT_FALSE(gtk_widget_get_sensitive(Form1->Button2->GetHandle()));
  ASSERT_TRUE(testsupport::RunLoopUntil([&] { return StalledRequests(LService) > LRequestsBefore; }, 10000))
      << "the request did not reach the stand-in";

  // Presses while the check waits reach no handler.
  testsupport::RunLoopUntil([] { return false; }, 2000);
  RealPress(Form1->Button1);
  RealPress(Form1->Button2);
  ASSERT_TRUE(testsupport::RunLoopUntil([&] { return !LAnswerer.Seen.empty(); }, (KStallSeconds + 15) * 1000))
      << "no box after the stall";
  const auto LBoxAfter = TClock::now() - LPressed;
  LPinger.Stop();

  ASSERT_EQ(1u, LAnswerer.Seen.size());
  EXPECT_EQ(std::string(RSLocationFailed) + "Connection Closed Gracefully.", LAnswerer.Seen[0].Text);
  EXPECT_GE(LBoxAfter, std::chrono::seconds(KStallSeconds - 1));
  EXPECT_EQ("Location: Berlin, DE", PanelText(0));
  EXPECT_TRUE(Form1->Button1->GetEnabled());
  EXPECT_TRUE(Form1->Button2->GetEnabled());
  EXPECT_EQ(0, LRenewals);
  // The box is closed, and nothing else came.
  testsupport::RunLoopUntil([] { return false; }, 1000);
  EXPECT_EQ(1u, LAnswerer.Seen.size());
  EXPECT_EQ(LRequestsBefore + 1, StalledRequests(LService));

  ASSERT_FALSE(LPinger.OpenFailed());
  const std::vector<std::chrono::microseconds> LTimes = LPinger.Times();
  EXPECT_EQ(0, LPinger.Lost());
  // One ping every 100 ms for about 20 s.
  EXPECT_GE(LTimes.size(), 150u);
  ASSERT_FALSE(LTimes.empty());
  const auto LSlowest = *std::max_element(LTimes.begin(), LTimes.end());
  std::cout << "[ pings    ] " << LTimes.size() << " answered during the check, slowest in "
            << LSlowest.count() << " us; the box after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(LBoxAfter).count() << " ms\n";
  EXPECT_LE(LSlowest.count(), 200000) << "slowest ping answer in microseconds";
}
