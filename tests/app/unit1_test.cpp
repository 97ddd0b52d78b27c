#include "unit1.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CheckScope.h"
#include "CliSupport.h"
#include "EnvironmentScope.h"
#include "GtkTestSupport.h"
#include "LocationCheckSupport.h"
#include "LoopbackServer.h"
#include "MainFormSupport.h"
#include "WindowRenewal.h"
#include "XWindowClient.h"

// After gtest's headers: Xlib's macros (None, Bool, Status) break them.
#include <gdk/gdkx.h>

using testsupport::AllocationOf;
using testsupport::TDialogAnswerer;

namespace {

// Failed renewals are expected to end with this text, whereas a failed "check" reports its error
// in a plain box without it.
const std::string KBoxTail =
    "\n\nPress OK to ignore and risk data corruption.\nPress Abort to kill the program.";
// 111 is ECONNREFUSED on Linux; the CR LF inside the message is expected to reach the box
// unchanged.
const std::string KRefused = "Socket Error # 111\r\nConnection refused.";

// Puts a routine behind "change tor exit node" for one test.
class TRenewScope {
 public:
  // The setter hands back the routine it replaces, so saving and replacing are one step. Scopes
  // that overlap must end in reverse order to restore the right one.
  explicit TRenewScope(detail::TRenewTorCircuitRoutine ARoutine)
      : FSaved(detail::SetRenewTorCircuitRoutine(std::move(ARoutine))) {}
  // Runs on an early return from a failed ASSERT too; otherwise a later test could call a lambda
  // whose captured locals are gone.
  ~TRenewScope() { detail::SetRenewTorCircuitRoutine(std::move(FSaved)); }

 private:
  detail::TRenewTorCircuitRoutine FSaved;
};

// The real renewal against a port of the test's choosing.
detail::TRenewTorCircuitRoutine RealRenewalAt(std::uint16_t APort,
                                              const std::string& APassword = "abcd-efgh") {
  // Both values are captured by copy because the routine is called long after APassword, possibly
  // a temporary made from the default argument, has ceased to exist.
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
    // Lets bind succeed while connections of an earlier run still linger in TIME_WAIT. A port that
    // another program listens on still fails, and the tests then skip.
    setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &LOn, sizeof(LOn));
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_port = htons(APort);
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(FFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) != 0 || listen(FFd, 4) != 0) {
      // Read before close, which may change errno.
      FError = std::strerror(errno);
      close(FFd);
      // Listening() and the destructor both go by -1, so the descriptor is not closed a second
      // time.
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
    // A time-out (0) and an error (-1) both end here. With AMilliseconds = 0 only a connection
    // already in the backlog is taken.
    if (poll(&LPoll, 1, AMilliseconds) != 1) return -1;
    // The caller owns the returned descriptor and has to close it.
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
  // 50 waits of 100 ms make the 5 s. A round that receives data counts as well, and running out of
  // rounds returns what has come so far without any sign of it.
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

  // A press, then the loop until the command has ended and shown what it
  // shows (its box is answered inside that loop).
  static void Press(TButton* AButton) {
    gtk_button_clicked(GTK_BUTTON(AButton->GetHandle()));
    EXPECT_TRUE(testsupport::RunLoopUntil([] { return !Form1->GetBusy(); }, 20000))
        << "the command did not end";
  }
  static std::string PanelText(int AIndex) {
    TStatusPanel* LPanel = Form1->StatusBar1->GetPanels()->Items(AIndex);
    const gchar* LShown = gtk_label_get_text(GTK_LABEL(LPanel->GetLabelHandle()));
    EXPECT_EQ(LPanel->GetText(), LShown ? LShown : "");
    return LPanel->GetText();
  }
};

}  // namespace

TEST_F(Unit1Test, StartUpGivesTheCaptionsAndTwoEmptyPanels) {
  EXPECT_EQ(Form1, Application->GetMainForm());
  EXPECT_EQ("check", Form1->Button1->GetCaption());
  EXPECT_EQ("change tor exit node", Form1->Button2->GetCaption());
  EXPECT_STREQ("check", gtk_button_get_label(GTK_BUTTON(Form1->Button1->GetHandle())));
  EXPECT_STREQ("change tor exit node", gtk_button_get_label(GTK_BUTTON(Form1->Button2->GetHandle())));
  EXPECT_STREQ("Form1", gtk_window_get_title(Form1->GetWindow()));
  EXPECT_EQ("3.0.0.3", Form1->GetLCLVersion());

  // Panel 0 for the location, panel 1 for Tor's view of the exit.
  TStatusPanels* LPanels = Form1->StatusBar1->GetPanels();
  ASSERT_EQ(2, LPanels->Count());
  TStatusPanel* LPanel = LPanels->Items(0);
  EXPECT_EQ(200, LPanel->GetWidth());
  EXPECT_EQ(400, LPanels->Items(1)->GetWidth());
  for (int i = 0; i < 2; ++i) EXPECT_EQ("", PanelText(i)) << "panel " << i;
  EXPECT_TRUE(Form1->Button1->GetEnabled());
  EXPECT_TRUE(Form1->Button2->GetEnabled());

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
  ASSERT_EQ(2, Form1->StatusBar1->GetPanels()->Count());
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
  int LChecks = 0;
  TRenewScope LRenew([&] { ++LRenewals; });
  TCheckScope LCheck([&] {
    ++LChecks;
    TCheckOutcome LOutcome;
    LOutcome.Answer = {"Berlin", "DE", ""};
    return LOutcome;
  });
  TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  Press(Form1->Button2);
  EXPECT_EQ(1, LRenewals);
  Press(Form1->Button2);
  EXPECT_EQ(2, LRenewals);
  // A successful renewal shows nothing.
  EXPECT_TRUE(LAnswerer.Seen.empty());
  Press(Form1->Button1);
  Press(Form1->Button1);
  EXPECT_EQ(2, LChecks);
  EXPECT_EQ(2, LRenewals);
  ASSERT_EQ(2u, LAnswerer.Seen.size());
  EXPECT_EQ("Location: Berlin, DE", LAnswerer.Seen[1].Text);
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
  TCheckScope LCheck([&LPort] { return detail::CheckExitLocationAt("127.0.0.1", LPort, 80, 5000); });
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

// What the service sends reaches the box and the status bar only with its
// control characters made visible, and never with the token.
TEST_F(Unit1Test, CheckShowsTheServicesTextSafely) {
  ASSERT_TRUE(testsupport::ShowAndLayOut(Form1->GetHandle()));
  testsupport::TGeoSettingsScope LSettings;
  LSettings.Set("svc.test.net", "0123456789abcd");
  const std::string LWithheld =
      "Failed to retrieve location: (this message repeats the geolocation service's token and is not shown)";
  struct TCase {
    const char* Name;
    std::string Answer;
    std::string Box;
    std::string Panel;
  };
  auto Json = [](const std::string& ABody) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(ABody.size()) + "\r\n\r\n" + ABody;
  };
  const TCase LCases[] = {
      {"a country that forges a second line",
       Json("{\"city\":\"Berlin\",\"country\":\"DE\\nTor's view of the exit: Forged\\r\\u0085\"}"),
       "Location: Berlin, DE\\nTor's view of the exit: Forged\\r\\u0085",
       "Location: Berlin, DE\\nTor's view of the exit: Forged\\r\\u0085"},
      {"the token in the status line", "HTTP/1.1 403 0123456789abcd\r\nContent-Length: 0\r\n\r\n", LWithheld,
       "Location: Berlin, DE\\nTor's view of the exit: Forged\\r\\u0085"},
      {"the token as the city", Json("{\"city\":\"0123456789abcd\",\"country\":\"DE\"}"),
       "Failed to retrieve location: The geolocation service's answer repeats the geolocation service's "
       "token, "
       "so it is not shown.",
       "Location: Berlin, DE\\nTor's view of the exit: Forged\\r\\u0085"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LProxy;
    LProxy.Receive(3)
        .Send(std::string("\x05\x00", 2))
        .Receive(7 + std::string("svc.test.net").size())
        .Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10))
        .ReceiveUntil("\r\n\r\n")
        .Send(LCase.Answer)
        .ReceiveToEnd();
    const std::uint16_t LPort = LProxy.Start();
    TCheckScope LCheck([LPort] { return detail::CheckExitLocationAt("127.0.0.1", LPort, 80, 5000); });
    TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
    Press(Form1->Button1);
    ASSERT_EQ(1u, LAnswerer.Seen.size());
    EXPECT_EQ(LCase.Box, LAnswerer.Seen[0].Text);
    EXPECT_EQ(LCase.Panel, PanelText(0));
    EXPECT_TRUE(LProxy.Wait()) << LProxy.Error();
  }
}

// The renewal's error box holds no password that Tor's reply split across
// its lines.
TEST_F(Unit1Test, RenewalBoxWithholdsASplitPassword) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n").Send("515-you sent \"s3cr3\r\n515 t-Pa55\"\r\n").ReceiveToEnd();
  TRenewScope LRenew(RealRenewalAt(LServer.Start(), "s3cr3t-Pa55"));
  TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  Press(Form1->Button2);
  ASSERT_EQ(1u, LAnswerer.Seen.size());
  // The box ends a message with a full stop.
  EXPECT_EQ("Tor refused AUTHENTICATE: (its reply repeats the password and is not shown)." + KBoxTail,
            LAnswerer.Seen[0].Text);
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

// The tests that listen on Tor's own ports (9050, 9051) run alone: the
// search for Tor of any other test could otherwise reach their listener.
// The build gives every suite named *OnFixedPorts a run of its own.
class Unit1OnFixedPorts : public Unit1Test {};

// The program's own check: Tor's SOCKS port 127.0.0.1:9050, the service's
// port 80 by name, with the settings; a bad setting is refused before
// anything connects.
TEST_F(Unit1OnFixedPorts, ProgramCheckTalksToPort9050WithTheSettings) {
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
    // The script starts on its first connection by itself; only the second needs an Accept.
    if (i > 0) LServer.Accept();
    // ReceiveToEnd waits for the client to close, so the second press has to open a new
    // connection.
    LServer.ReceiveUntil("\r\n").Send("250 OK\r\n").ReceiveUntil("\r\n").Send("250 OK\r\n").ReceiveToEnd();
  }
  TRenewScope LRenew(RealRenewalAt(LServer.Start()));
  TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  Press(Form1->Button2);
  Press(Form1->Button2);
  testsupport::RunLoopUntil([] { return false; }, 300);
  // The message is built only on failure, when Seen has an element 0.
  EXPECT_TRUE(LAnswerer.Seen.empty()) << LAnswerer.Seen[0].Text;
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(2, LServer.AcceptedCount());
  EXPECT_EQ(KLines + KLines, LServer.Received());
}

// The program's own renewal: 127.0.0.1:9051 with the ControlPassword
// setting, refused before connecting when the setting is bad, and bounded
// by its read time-out when Tor stays silent.
TEST_F(Unit1OnFixedPorts, ProgramRenewalTalksToPort9051WithTheSetting) {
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

// Abort ends the process at once with exit code 0; the command never ends.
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
        std::fprintf(stderr, "the command ended\n");
        std::fflush(stderr);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "box: as expected\n$");
}

namespace {

// Holds a command's routine on its worker thread until the test lets it
// go, so that the test sees the window while the command runs.
class TGate {
 public:
  void Pass() {
    ++FEntered;
    std::unique_lock<std::mutex> LLock(FLock);
    FOpened.wait_for(LLock, std::chrono::seconds(20), [this] { return FOpen; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> LLock(FLock);
      FOpen = true;
    }
    FOpened.notify_all();
  }
  int Entered() const { return FEntered.load(); }

 private:
  std::atomic<int> FEntered{0};
  std::mutex FLock;
  std::condition_variable FOpened;
  bool FOpen = false;
};

TTorExitView ExitView(const std::string& ACountry) {
  TTorExitView LView;
  LView.Relay.Nickname = "exit3";
  LView.Relay.Fingerprint = std::string(40, 'A');
  LView.Address = "127.0.0.13";
  LView.Country = ACountry;
  return LView;
}

TCheckOutcome Found(const std::string& ACity, const std::string& ACountry) {
  TCheckOutcome LOutcome;
  LOutcome.Answer = {ACity, ACountry, ""};
  return LOutcome;
}

TCheckOutcome FoundWithTor(const std::string& ACity, const std::string& ACountry, const std::string& ATor,
                           TCountryMatch AMatch) {
  TCheckOutcome LOutcome = Found(ACity, ACountry);
  LOutcome.Tor = ExitView(ATor);
  LOutcome.Match = AMatch;
  return LOutcome;
}

}  // namespace

// While a command runs on its worker, both buttons are insensitive and a
// press reaches no handler, and panel 0 says what is going on; once it ends,
// panel 0 shows the new location (a check that succeeded) or its old text
// again, panel 1 Tor's view, and the command's box comes.
TEST_F(Unit1Test, WhileACommandRunsTheButtonsAreOffAndThePanelsFollowItsEnd) {
  const std::string KZurich =
      "Location: Z\xC3\xBC"
      "rich, CH";
  const std::string KWarning =
      "Tor's GeoIP data places the exit 127.0.0.13 in DE, but the geolocation service says CH. GeoIP "
      "databases often disagree; over plain http the exit could also have forged the service's answer.";
  TCheckOutcome LFailed;
  LFailed.Failure = "Failed to retrieve location: Read timed out.";
  TCheckOutcome LNoControlPort = Found("Berlin", "DE");
  LNoControlPort.TorError = "Socket Error # 111\r\nConnection refused.";
  LNoControlPort.TorGap = TTorViewGap::tgConnect;
  struct TCase {
    const char* Name;
    bool Check;                      // else "change tor exit node"
    TCheckOutcome Outcome;           // for a check
    const char* RenewFailure;        // for a renewal: the message it raises, or none
    std::string Busy;                // panel 0 while it runs
    std::vector<std::string> Boxes;  // what it shows once it ends
    std::string Panel0, Panel1;      // afterwards
  };
  const TCase LCases[] = {
      {"check with Tor's view",
       true,
       FoundWithTor("Z\xC3\xBCrich", "CH", "ch", TCountryMatch::cmSame),
       nullptr,
       "Checking\xE2\x80\xA6",
       {KZurich},
       KZurich,
       "Exit: exit3 at 127.0.0.13, CH per Tor"},
      {"failed check",
       true,
       LFailed,
       nullptr,
       "Checking\xE2\x80\xA6",
       {"Failed to retrieve location: Read timed out."},
       KZurich,
       "Exit: exit3 at 127.0.0.13, CH per Tor"},
      {"renewal",
       false,
       {},
       nullptr,
       "Renewing\xE2\x80\xA6",
       {},
       KZurich,
       "Exit: exit3 at 127.0.0.13, CH per Tor"},
      {"failed renewal",
       false,
       {},
       "Tor refused SIGNAL NEWNYM: 552 Unrecognized signal",
       "Renewing\xE2\x80\xA6",
       {"Tor refused SIGNAL NEWNYM: 552 Unrecognized signal." + KBoxTail},
       KZurich,
       "Exit: exit3 at 127.0.0.13, CH per Tor"},
      {"countries differ",
       true,
       FoundWithTor("Z\xC3\xBCrich", "CH", "de", TCountryMatch::cmDiffer),
       nullptr,
       "Checking\xE2\x80\xA6",
       {KZurich + "\n\n" + KWarning},
       KZurich,
       "Exit: exit3 at 127.0.0.13, DE per Tor"},
      {"control port unknown",
       true,
       LNoControlPort,
       nullptr,
       "Checking\xE2\x80\xA6",
       {"Location: Berlin, DE"},
       "Location: Berlin, DE",
       "Tor's view unknown: no control port"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TGate LGate;
    TCheckScope LCheck([&] {
      LGate.Pass();
      return LCase.Outcome;
    });
    TRenewScope LRenew([&] {
      LGate.Pass();
      if (LCase.RenewFailure) throw Exception(LCase.RenewFailure);
    });
    const std::string LBefore = PanelText(0);
    TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
    TButton* LButton = LCase.Check ? Form1->Button1 : Form1->Button2;
    gtk_button_clicked(GTK_BUTTON(LButton->GetHandle()));
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return LGate.Entered() == 1; }));
    EXPECT_TRUE(Form1->GetBusy());
    EXPECT_EQ(LCase.Busy, PanelText(0));
    EXPECT_FALSE(gtk_widget_get_sensitive(Form1->Button1->GetHandle()));
    EXPECT_FALSE(gtk_widget_get_sensitive(Form1->Button2->GetHandle()));
    // Presses while it runs start nothing.
    gtk_button_clicked(GTK_BUTTON(Form1->Button1->GetHandle()));
    gtk_button_clicked(GTK_BUTTON(Form1->Button2->GetHandle()));
    testsupport::RunLoopUntil([] { return false; }, 50);
    EXPECT_EQ(1, LGate.Entered());
    EXPECT_TRUE(LAnswerer.Seen.empty());

    LGate.Open();
    ASSERT_TRUE(testsupport::RunLoopUntil([] { return !Form1->GetBusy(); }));
    ASSERT_TRUE(testsupport::RunLoopUntil([] { return detail::CommandsRunning() == 0; }));
    std::vector<std::string> LBoxes;
    for (const testsupport::TSeenDialog& LSeen : LAnswerer.Seen) LBoxes.push_back(LSeen.Text);
    EXPECT_EQ(LCase.Boxes, LBoxes);
    EXPECT_EQ(0, LAnswerer.Unclosed);
    EXPECT_EQ(LCase.Panel0, PanelText(0)) << "before: " << LBefore;
    EXPECT_EQ(LCase.Panel1, PanelText(1));
    EXPECT_TRUE(gtk_widget_get_sensitive(Form1->Button1->GetHandle()));
    EXPECT_TRUE(gtk_widget_get_sensitive(Form1->Button2->GetHandle()));
  }
}

// A window that goes while its command runs shows nothing when the command
// ends later, and a new window starts with its buttons on.
TEST_F(Unit1Test, WindowFreedWhileACommandRunsShowsNothingLater) {
  TGate LGate;
  TCheckScope LCheck([&] {
    LGate.Pass();
    return Found("Berlin", "DE");
  });
  TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  gtk_button_clicked(GTK_BUTTON(Form1->Button1->GetHandle()));
  ASSERT_TRUE(testsupport::RunLoopUntil([&] { return LGate.Entered() == 1; }));
  EXPECT_EQ(1, detail::CommandsRunning());
  FreeAndNil(Form1);
  LGate.Open();
  ASSERT_TRUE(testsupport::RunLoopUntil([] { return detail::CommandsRunning() == 0; }));
  testsupport::RunLoopUntil([] { return false; }, 100);
  EXPECT_TRUE(LAnswerer.Seen.empty());

  testsupport::CreateMainForm(false);
  ASSERT_NE(nullptr, Form1);
  EXPECT_FALSE(Form1->GetBusy());
  EXPECT_TRUE(Form1->Button1->GetEnabled());
}

// The window's icon and X window class are those of the desktop entry
// (Icon, StartupWMClass), so that docks link the window to its launcher.
TEST_F(Unit1Test, IconAndWindowClassMatchTheDesktopEntry) {
  std::ifstream LEntry(std::string(EXITWATCH_SOURCE_DIR) + "/data/exitwatch.desktop");
  ASSERT_TRUE(LEntry.is_open());
  std::string LIcon, LWMClass;
  for (std::string LLine; std::getline(LEntry, LLine);) {
    if (LLine.rfind("Icon=", 0) == 0) LIcon = LLine.substr(5);
    if (LLine.rfind("StartupWMClass=", 0) == 0) LWMClass = LLine.substr(15);
  }
  ASSERT_FALSE(LIcon.empty());
  ASSERT_FALSE(LWMClass.empty());
  EXPECT_STREQ(LIcon.c_str(), gtk_window_get_icon_name(Form1->GetWindow()));
  ASSERT_TRUE(testsupport::ShowAndLayOut(Form1->GetHandle()));
  testsupport::TXWindowClient LClient;
  ASSERT_TRUE(LClient.Opened());
  const std::string LClass = LClient.WindowClass(GDK_WINDOW_XID(gtk_widget_get_window(Form1->GetHandle())));
  EXPECT_EQ(LWMClass + "/" + LWMClass, LClass);
}
