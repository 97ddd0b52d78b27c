#include "unit1.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CliSupport.h"
#include "EnvironmentScope.h"
#include "GtkTestSupport.h"
#include "LocationCheckSupport.h"
#include "LoopbackServer.h"
#include "MainFormSupport.h"
#include "WindowRenewal.h"

using testsupport::AllocationOf;
using testsupport::TDialogAnswerer;

namespace {

const std::string KBoxTail =
    "\n\nPress OK to ignore and risk data corruption.\nPress Abort to kill the program.";
const std::string KRefused = "Socket Error # 111\r\nConnection refused.";

// Puts a routine behind "change tor exit node" for one test.
class TRenewScope {
 public:
  explicit TRenewScope(detail::TRenewTorCircuitRoutine ARoutine)
      : FSaved(detail::SetRenewTorCircuitRoutine(std::move(ARoutine))) {}
  ~TRenewScope() { detail::SetRenewTorCircuitRoutine(std::move(FSaved)); }

 private:
  detail::TRenewTorCircuitRoutine FSaved;
};

class TCheckScope {
 public:
  explicit TCheckScope(detail::TCheckRoutine ARoutine)
      : FSaved(detail::SetCheckRoutine(std::move(ARoutine))) {}
  ~TCheckScope() { detail::SetCheckRoutine(std::move(FSaved)); }

 private:
  detail::TCheckRoutine FSaved;
};

// The real renewal against a port of the test's choosing.
detail::TRenewTorCircuitRoutine RealRenewalAt(std::uint16_t APort,
                                              const std::string& APassword = "abcd-efgh") {
  return [APort, APassword] { detail::RenewTorCircuitAt("127.0.0.1", APort, APassword, 2000); };
}

using testsupport::TEnvScope;

// A listener on a fixed loopback port that never accepts by itself: the
// kernel completes connections into its backlog and the test takes them.
class TFixedPortListener {
 public:
  explicit TFixedPortListener(std::uint16_t APort) {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int LOn = 1;
    setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &LOn, sizeof(LOn));
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_port = htons(APort);
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(FFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) != 0 || listen(FFd, 4) != 0) {
      FError = std::strerror(errno);
      close(FFd);
      FFd = -1;
    }
  }
  ~TFixedPortListener() {
    if (FFd >= 0) close(FFd);
  }
  bool Listening() const { return FFd >= 0; }
  const std::string& Error() const { return FError; }

  // The next connection, or -1 when none is waiting within AMilliseconds.
  int Accept(int AMilliseconds) {
    pollfd LPoll{FFd, POLLIN, 0};
    if (poll(&LPoll, 1, AMilliseconds) != 1) return -1;
    return accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int FFd = -1;
  std::string FError;
};

// What AFd received until the peer closed (waiting at most 5 s in all).
std::string ReceiveToEnd(int AFd) {
  std::string LData;
  char LBuffer[4096];
  for (int LWaits = 0; LWaits < 50; ++LWaits) {
    pollfd LPoll{AFd, POLLIN, 0};
    if (poll(&LPoll, 1, 100) != 1) continue;
    ssize_t LRead = recv(AFd, LBuffer, sizeof(LBuffer), 0);
    if (LRead <= 0) break;
    LData.append(LBuffer, static_cast<size_t>(LRead));
  }
  return LData;
}

// Starts the window as the program does: derived forms need their stored
// layout, and layouts are scaled.
class Unit1Test : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::CreateMainForm(false); }
  void TearDown() override { FreeAndNil(Form1); }

  static void Press(TButton* AButton) { gtk_button_clicked(GTK_BUTTON(AButton->GetHandle())); }
};

}  // namespace

TEST_F(Unit1Test, StartUpGivesTheCaptionsAndOneEmptyPanel) {
  EXPECT_EQ(Form1, Application->GetMainForm());
  EXPECT_EQ("check", Form1->Button1->GetCaption());
  EXPECT_EQ("change tor exit node", Form1->Button2->GetCaption());
  EXPECT_STREQ("check", gtk_button_get_label(GTK_BUTTON(Form1->Button1->GetHandle())));
  EXPECT_STREQ("change tor exit node", gtk_button_get_label(GTK_BUTTON(Form1->Button2->GetHandle())));
  EXPECT_STREQ("Form1", gtk_window_get_title(Form1->GetWindow()));
  EXPECT_EQ("3.0.0.3", Form1->GetLCLVersion());

  TStatusPanels* LPanels = Form1->StatusBar1->GetPanels();
  ASSERT_EQ(1, LPanels->Count());
  TStatusPanel* LPanel = LPanels->Items(0);
  EXPECT_EQ(200, LPanel->GetWidth());
  EXPECT_EQ("", LPanel->GetText());
  EXPECT_STREQ("", gtk_label_get_text(GTK_LABEL(LPanel->GetLabelHandle())));

  // The stored layout as GTK placed it, scaled from 96 pixels per inch.
  ASSERT_TRUE(testsupport::ShowAndLayOut(Form1->GetHandle()));
  const double LScale = Application->ScreenPPI() / 96.0;
  auto S = [LScale](int AValue) { return static_cast<int>(std::lround(AValue * LScale)); };
  struct TCase {
    const char* Name;
    GtkWidget* Widget;
    int X, Y, Width, Height;
  };
  const TCase LCases[] = {
      {"Form1", Form1->GetHandle(), 0, 0, S(841), S(642)},
      {"Button1", Form1->Button1->GetHandle(), S(528), S(152), S(75), S(25)},
      {"Button2", Form1->Button2->GetHandle(), S(168), S(152), S(272), S(25)},
      {"StatusBar1", Form1->StatusBar1->GetHandle(), 0, S(612), S(841), S(30)},
  };
  for (const TCase& LCase : LCases) {
    GtkAllocation LAllocation = AllocationOf(LCase.Widget);
    if (LCase.Widget != Form1->GetHandle()) {
      EXPECT_EQ(LCase.X, LAllocation.x) << LCase.Name;
      EXPECT_EQ(LCase.Y, LAllocation.y) << LCase.Name;
    }
    EXPECT_EQ(LCase.Width, LAllocation.width) << LCase.Name;
    EXPECT_EQ(LCase.Height, LAllocation.height) << LCase.Name;
  }
  EXPECT_EQ(200, AllocationOf(LPanel->GetFrameHandle()).width);

  // Tab goes from "check" to "change tor exit node".
  GList* LChain = nullptr;
  ASSERT_TRUE(gtk_container_get_focus_chain(GTK_CONTAINER(gtk_widget_get_parent(Form1->Button1->GetHandle())),
                                            &LChain));
  ASSERT_EQ(2u, g_list_length(LChain));
  EXPECT_EQ(Form1->Button1->GetHandle(), g_list_nth_data(LChain, 0));
  EXPECT_EQ(Form1->Button2->GetHandle(), g_list_nth_data(LChain, 1));
  g_list_free(LChain);
}

TEST_F(Unit1Test, FormCreateAddsNoPanelWhenThereIsOne) {
  Form1->StatusBar1->GetPanels()->Items(0)->SetText("Location: Berlin, DE");
  Form1->FormCreate(Form1);
  ASSERT_EQ(1, Form1->StatusBar1->GetPanels()->Count());
  EXPECT_EQ("Location: Berlin, DE", Form1->StatusBar1->GetPanels()->Items(0)->GetText());
}

// The real renewal behind the real button, with nothing listening.
TEST_F(Unit1Test, FailedRenewalShowsTheErrorBoxAndTheWindowGoesOn) {
  ASSERT_TRUE(testsupport::ShowAndLayOut(Form1->GetHandle()));
  int LRuns = 0;
  const std::uint16_t LPort = TLoopbackServer::UnusedPort();
  const detail::TRenewTorCircuitRoutine LReal = RealRenewalAt(LPort);
  TRenewScope LRenew([&] {
    ++LRuns;
    LReal();
  });
  // First answered with OK, then with Escape; each press runs the command
  // afresh and shows the box again.
  for (const auto& LAnswer : {testsupport::ClickButton("_OK"), testsupport::PressEscape()}) {
    TDialogAnswerer LAnswerer(LAnswer);
    Press(Form1->Button2);
    ASSERT_EQ(1u, LAnswerer.Seen.size());
    EXPECT_EQ(0, LAnswerer.Unclosed);
    EXPECT_EQ(testsupport::ControlRefused(LPort) + KBoxTail, LAnswerer.Seen[0].Text);
    EXPECT_EQ(GTK_MESSAGE_ERROR, LAnswerer.Seen[0].MessageType);
    EXPECT_TRUE(Form1->GetVisible());
  }
  EXPECT_EQ(2, LRuns);
  EXPECT_EQ("", Form1->StatusBar1->GetPanels()->Items(0)->GetText());
}

TEST_F(Unit1Test, EachPressRunsTheCommandOnce) {
  int LRenewals = 0;
  std::vector<TForm1*> LChecked;
  TRenewScope LRenew([&] { ++LRenewals; });
  TCheckScope LCheck([&](TForm1& AForm) { LChecked.push_back(&AForm); });
  TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  Press(Form1->Button2);
  EXPECT_EQ(1, LRenewals);
  Press(Form1->Button2);
  EXPECT_EQ(2, LRenewals);
  Press(Form1->Button1);
  Press(Form1->Button1);
  EXPECT_EQ((std::vector<TForm1*>{Form1, Form1}), LChecked);
  EXPECT_EQ(2, LRenewals);
  // A successful run shows nothing.
  testsupport::RunLoopUntil([] { return false; }, 100);
  EXPECT_TRUE(LAnswerer.Seen.empty());
}

// The window's "check": the real message box first, the status bar's panel
// once the box is closed; a failure shows its own box and keeps the
// location found before. The scripted proxy grants the tunnel and answers
// as the service.
TEST_F(Unit1Test, CheckShowsTheBoxThenTheStatusAndAFailureKeepsIt) {
  ASSERT_TRUE(testsupport::ShowAndLayOut(Form1->GetHandle()));
  testsupport::TGeoSettingsScope LSettings;
  LSettings.Set("svc.test.net", "0123456789abcd");
  const std::string LBody = "{\"city\":\"Z\xC3\xBCrich\",\"country\":\"CH\"}";
  TLoopbackServer LProxy;
  LProxy.Receive(3)
      .Send(std::string("\x05\x00", 2))
      .Receive(7 + std::string("svc.test.net").size())
      .Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10))
      .ReceiveUntil("\r\n\r\n")
      .Send("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
            std::to_string(LBody.size()) + "\r\n\r\n" + LBody)
      .ReceiveToEnd();
  std::uint16_t LPort = LProxy.Start();
  TCheckScope LCheck([&LPort](TForm1& AForm) {
    detail::ShowCheckOutcome(AForm, detail::CheckExitLocationAt("127.0.0.1", LPort, 80, 5000));
  });
  const auto StatusText = [] {
    TStatusPanel* LPanel = Form1->StatusBar1->GetPanels()->Items(0);
    EXPECT_STREQ(LPanel->GetText().c_str(), gtk_label_get_text(GTK_LABEL(LPanel->GetLabelHandle())));
    return LPanel->GetText();
  };
  struct TPress {
    bool Refused;  // nothing listens on the proxy's port
    std::string Box;
    std::string StatusAfter;
  };
  const TPress LPresses[] = {
      {false, "Location: Z\xC3\xBCrich, CH", "Location: Z\xC3\xBCrich, CH"},
      {true, "Failed to retrieve location: " + KRefused, "Location: Z\xC3\xBCrich, CH"},
  };
  std::string LBefore;
  for (const TPress& LPress : LPresses) {
    if (LPress.Refused) LPort = TLoopbackServer::UnusedPort();
    std::string LStatusWhileOpen = "(no box)";
    TDialogAnswerer LAnswerer([&](GtkDialog* ADialog, const testsupport::TSeenDialog&) {
      LStatusWhileOpen = StatusText();
      testsupport::ClickDialogButton(ADialog, "_OK");
    });
    Press(Form1->Button1);
    ASSERT_EQ(1u, LAnswerer.Seen.size());
    EXPECT_EQ(0, LAnswerer.Unclosed);
    EXPECT_EQ(LPress.Box, LAnswerer.Seen[0].Text);
    EXPECT_EQ(GTK_MESSAGE_OTHER, LAnswerer.Seen[0].MessageType);
    EXPECT_FALSE(LAnswerer.Seen[0].HasImage);
    EXPECT_EQ(std::vector<std::string>{"_OK"}, LAnswerer.Seen[0].Buttons);
    EXPECT_EQ(LBefore, LStatusWhileOpen);
    EXPECT_EQ(LPress.StatusAfter, StatusText());
    LBefore = LPress.StatusAfter;
  }
  EXPECT_TRUE(LProxy.Wait()) << LProxy.Error();
}

// The program's own check: Tor's SOCKS port 127.0.0.1:9050, the service's
// port 80 by name, with the settings; a bad setting is refused before
// anything connects.
TEST_F(Unit1Test, ProgramCheckTalksToPort9050WithTheSettings) {
  TFixedPortListener LListener(9050);
  if (!LListener.Listening()) GTEST_SKIP() << "port 9050 is in use here: " << LListener.Error();
  TCheckScope LDefault(nullptr);
  testsupport::TGeoSettingsScope LSettings;
  LSettings.Set("svc.test.net/x", "0123456789abcd");
  {
    TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
    Press(Form1->Button1);
    ASSERT_EQ(1u, LAnswerer.Seen.size());
    EXPECT_EQ(
        "Failed to retrieve location: GeoServiceHost from the environment variable "
        "EXITWATCH_GEO_SERVICE_HOST "
        "is not a host name: it holds a path, query or fragment (a /, ? or #). Give only the service's host "
        "name, such as geo.example.org.",
        LAnswerer.Seen[0].Text);
  }
  EXPECT_EQ(-1, LListener.Accept(200)) << "something was sent for a refused setting";

  // A proxy that takes the method choice and the request, then closes.
  LSettings.SetHost("svc.test.net");
  std::string LReceived;
  std::thread LProxy([&] {
    // TorSocksAddress is not set: the first connection only looks whether
    // a Tor listens here, and sends nothing.
    const int LProbe = LListener.Accept(5000);
    if (LProbe < 0) return;
    close(LProbe);
    const int LConnection = LListener.Accept(5000);
    if (LConnection < 0) return;
    char LBuffer[64];
    auto ReceiveExactly = [&](size_t ACount) {
      size_t LHave = 0;
      while (LHave < ACount) {
        pollfd LPoll{LConnection, POLLIN, 0};
        if (poll(&LPoll, 1, 5000) != 1) break;
        const ssize_t LRead = recv(LConnection, LBuffer, ACount - LHave, 0);
        if (LRead <= 0) break;
        LReceived.append(LBuffer, static_cast<size_t>(LRead));
        LHave += static_cast<size_t>(LRead);
      }
    };
    ReceiveExactly(3);
    send(LConnection, "\x05\x00", 2, MSG_NOSIGNAL);
    ReceiveExactly(7 + std::string("svc.test.net").size());
    close(LConnection);
  });
  {
    TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
    Press(Form1->Button1);
    LProxy.join();
    ASSERT_EQ(1u, LAnswerer.Seen.size());
    EXPECT_EQ("Failed to retrieve location: Socks server did not respond.", LAnswerer.Seen[0].Text);
  }
  EXPECT_EQ(std::string("\x05\x01\x00\x05\x01\x00\x03\x0csvc.test.net\x00\x50", 22), LReceived);
  EXPECT_EQ("", Form1->StatusBar1->GetPanels()->Items(0)->GetText());
}

// Against a control port that answers "250 OK": each press is a connection
// of its own with the same two lines, and a success shows nothing.
TEST_F(Unit1Test, SuccessfulRenewalShowsNothingAndEachPressConnectsAfresh) {
  const std::string KLines = "AUTHENTICATE \"abcd-efgh\"\r\nSIGNAL NEWNYM\r\n";
  TLoopbackServer LServer;
  for (int i = 0; i < 2; ++i) {
    if (i > 0) LServer.Accept();
    LServer.ReceiveUntil("\r\n").Send("250 OK\r\n").ReceiveUntil("\r\n").Send("250 OK\r\n").ReceiveToEnd();
  }
  TRenewScope LRenew(RealRenewalAt(LServer.Start()));
  TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  Press(Form1->Button2);
  Press(Form1->Button2);
  testsupport::RunLoopUntil([] { return false; }, 300);
  EXPECT_TRUE(LAnswerer.Seen.empty()) << LAnswerer.Seen[0].Text;
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(2, LServer.AcceptedCount());
  EXPECT_EQ(KLines + KLines, LServer.Received());
}

// The program's own renewal: 127.0.0.1:9051 with the ControlPassword
// setting, refused before connecting when the setting is bad, and bounded
// by its read time-out when Tor stays silent.
TEST_F(Unit1Test, ProgramRenewalTalksToPort9051WithTheSetting) {
  TFixedPortListener LListener(9051);
  if (!LListener.Listening()) GTEST_SKIP() << "port 9051 is in use here: " << LListener.Error();
  TRenewScope LDefault(nullptr);
  TEnvScope LPassword("EXITWATCH_CONTROL_PASSWORD");

  LPassword.Set("wxyz\nabcd");
  {
    TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
    Press(Form1->Button2);
    ASSERT_EQ(1u, LAnswerer.Seen.size());
    EXPECT_EQ(
        "ControlPassword from the environment variable EXITWATCH_CONTROL_PASSWORD contains a CR, LF or NUL "
        "character, which the Tor control protocol cannot carry. Set it without them." +
            KBoxTail,
        LAnswerer.Seen[0].Text);
  }
  EXPECT_EQ(-1, LListener.Accept(200)) << "something was sent for a refused setting";

  LPassword.Set("wxyz-abcd");
  {
    TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
    Press(Form1->Button2);
    ASSERT_EQ(1u, LAnswerer.Seen.size());
    EXPECT_EQ("Tor did not answer AUTHENTICATE within 5000 ms." + KBoxTail, LAnswerer.Seen[0].Text);
  }
  const int LConnection = LListener.Accept(0);
  ASSERT_GE(LConnection, 0);
  EXPECT_EQ("AUTHENTICATE \"wxyz-abcd\"\r\n", ReceiveToEnd(LConnection));
  close(LConnection);
}

// Abort ends the process at once with exit code 0; the press never returns.
TEST_F(Unit1Test, AbortEndsTheProcessWithExitCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TRenewScope LRenew([] { throw Exception(KRefused); });
        TDialogAnswerer LAnswerer([](GtkDialog* ADialog, const testsupport::TSeenDialog& ASeen) {
          std::fprintf(stderr, "box: %s\n", ASeen.Text == KRefused + KBoxTail ? "as expected" : "other text");
          testsupport::ClickDialogButton(ADialog, "_Abort");
        });
        Press(Form1->Button2);
        std::fprintf(stderr, "the press returned\n");
        std::fflush(stderr);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "box: as expected\n$");
}
