// The window's "check" on the real road: dante in front of the geolocation
// stand-in, the real message box and status bar under Xvfb. (The GUI headers
// and the socket layer's do not mix in one file.)
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CheckScope.h"
#include "ExitCheck.h"
#include "GtkTestSupport.h"
#include "LocationCheckSupport.h"
#include "MainFormSupport.h"
#include "Peers.h"
#include "unit1.h"

namespace {

using peers::TDanteMode;
using peers::TDantePeer;
using peers::TGeoServicePeer;
using testsupport::TGeoSettingsScope;
using G = TGeoServicePeer;

const char KServiceName[] = "localhost";
constexpr int KReadTimeout = 5000;

TDantePeer& Dante() {
  return static_cast<TDantePeer&>(peers::SharedDaemon("dante", []() -> std::unique_ptr<peers::TPeerDaemon> {
    return std::make_unique<TDantePeer>(TDanteMode::Socks4And5NoAuth);
  }));
}

class LocationCheckWindowPeers : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::CreateMainForm(); }
  void TearDown() override { FreeAndNil(Form1); }

  static std::string StatusText() {
    TStatusPanel* LPanel = Form1->StatusBar1->GetPanels()->Items(0);
    const char* LShown = gtk_label_get_text(GTK_LABEL(LPanel->GetLabelHandle()));
    EXPECT_EQ(LPanel->GetText(), LShown ? LShown : "");
    return LPanel->GetText();
  }
};

}  // namespace

// The window's "check" on the road through dante: the real message box,
// then the status bar; a failure afterwards shows its box and keeps the
// location found before.
TEST_F(LocationCheckWindowPeers, CheckShowsTheBoxThenTheStatusAndAFailureKeepsIt) {
  TDantePeer& LDante = Dante();
  TGeoServicePeer& LService = peers::SharedDaemon<TGeoServicePeer>("geo");
  TGeoSettingsScope LSettings;
  TCheckScope LCheck(
      [&] { return detail::CheckExitLocationAt("127.0.0.1", LDante.Port(), LService.Port(), KReadTimeout); });
  struct TPress {
    const char* Token;
    std::string Box;
    std::string StatusAfter;
  };
  const TPress LPresses[] = {
      {G::TokenCityAndCountry, "Location: Berlin, DE", "Location: Berlin, DE"},
      {G::TokenNotFound, "Failed to retrieve location: HTTP/1.1 404 Not Found", "Location: Berlin, DE"},
      {G::TokenNonAscii, "Location: M\xC3\xBCnchen, DE", "Location: M\xC3\xBCnchen, DE"},
      {G::TokenHtml,
       "Failed to retrieve location: the service answered a web page (text/html), not the JSON object with "
       "\"city\" and \"country\" that was asked for.",
       "Location: M\xC3\xBCnchen, DE"},
      // The same letters raw and escaped.
      {G::TokenOutsideBmp, "Location: Berlin \xF0\x9F\x90\xBB, DE", "Location: Berlin \xF0\x9F\x90\xBB, DE"},
      {G::TokenEscaped, "Location: M\xC3\xBCnchen, DE", "Location: M\xC3\xBCnchen, DE"},
      {G::TokenEscapedOutsideBmp, "Location: Berlin \xF0\x9F\x90\xBB, DE",
       "Location: Berlin \xF0\x9F\x90\xBB, DE"},
  };
  std::string LBefore = "";
  for (const TPress& LPress : LPresses) {
    SCOPED_TRACE(LPress.Token);
    LSettings.Set(KServiceName, LPress.Token);
    std::string LStatusWhileOpen = "(no box)";
    testsupport::TDialogAnswerer LAnswerer([&](GtkDialog* ADialog, const testsupport::TSeenDialog&) {
      LStatusWhileOpen = StatusText();
      testsupport::ClickDialogButton(ADialog, "_OK");
    });
    gtk_button_clicked(GTK_BUTTON(Form1->Button1->GetHandle()));
    ASSERT_TRUE(testsupport::RunLoopUntil([] { return !Form1->GetBusy(); }, 20000));
    ASSERT_EQ(1u, LAnswerer.Seen.size());
    EXPECT_EQ(0, LAnswerer.Unclosed);
    EXPECT_EQ(LPress.Box, LAnswerer.Seen[0].Text);
    EXPECT_EQ(GTK_MESSAGE_OTHER, LAnswerer.Seen[0].MessageType);
    EXPECT_EQ(std::vector<std::string>{"_OK"}, LAnswerer.Seen[0].Buttons);
    // The status changes only once the box is closed.
    EXPECT_EQ(LBefore, LStatusWhileOpen);
    EXPECT_EQ(LPress.StatusAfter, StatusText());
    LBefore = LPress.StatusAfter;
  }
}
