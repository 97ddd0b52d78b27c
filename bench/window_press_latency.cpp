// How soon the window shows that a command has started: the time from a
// press of "check" (a button press and release sent through the X server)
// to the end of the first repaint whose status panel reads "Checking…".
// The window runs under the test display (a private Xvfb when DISPLAY is
// unset); the check is the program's own, pointed at a SOCKS port that
// refuses, so each one ends quickly in its failure box, which is answered.
//
//   window_press_latency [PRESSES]     (default 20)
//
// Prints each press's time, then the median, the smallest and the largest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AppResourceStrings.h"
#include "Forms.h"
#include "GtkTestSupport.h"
#include "IdProtocolsInit.h"
#include "unit1.h"

namespace {

using TClock = std::chrono::steady_clock;

// A loopback port that refuses: bound, never listening.
int RefusingSocket(int& APort) {
  int LFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t LLen = sizeof(LAddr);
  if (LFd < 0 || bind(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) != 0 ||
      getsockname(LFd, reinterpret_cast<sockaddr*>(&LAddr), &LLen) != 0)
    return -1;
  APort = ntohs(LAddr.sin_port);
  return LFd;
}

// Set by the hook below: when the press was sent, and when a repaint that
// drew the busy text ended.
struct TProbe {
  GtkWidget* Label = nullptr;
  bool Armed = false;
  bool DrewBusy = false;
  TClock::time_point Shown;
} GProbe;

gboolean LabelExposed(GtkWidget* ALabel, GdkEventExpose*, gpointer) {
  const gchar* LText = gtk_label_get_text(GTK_LABEL(ALabel));
  if (GProbe.Armed && LText && std::string(LText) == RSWindowChecking) GProbe.DrewBusy = true;
  return FALSE;
}

// Every event passes here. An expose is painted into an off-screen buffer
// that GTK copies to the window once the event's handling returns; the time
// is taken after that and after the copy has reached the X server.
void HandleEvent(GdkEvent* AEvent, gpointer) {
  gtk_main_do_event(AEvent);
  if (AEvent->type == GDK_EXPOSE && GProbe.DrewBusy && GProbe.Armed) {
    gdk_flush();
    GProbe.Shown = TClock::now();
    GProbe.Armed = false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int LPresses = argc > 1 ? std::atoi(argv[1]) : 20;
  if (LPresses <= 0) {
    std::fprintf(stderr, "usage: window_press_latency [PRESSES]\n");
    return 2;
  }
  std::string LError;
  if (!testsupport::EnsureTestDisplay(LError)) {
    std::fprintf(stderr, "no display: %s\n", LError.c_str());
    return 1;
  }
  int LSocksPort = 0;
  const int LRefusing = RefusingSocket(LSocksPort);
  if (LRefusing < 0) {
    std::perror("socket");
    return 1;
  }
  // No settings file of the user's: only these values.
  const std::filesystem::path LHome = std::filesystem::temp_directory_path() / "window_press_latency";
  std::filesystem::create_directories(LHome);
  setenv("XDG_CONFIG_HOME", LHome.c_str(), 1);
  setenv("EXITWATCH_GEO_SERVICE_HOST", "geo.example.org", 1);
  setenv("EXITWATCH_GEO_SERVICE_TOKEN", "0123456789abcd", 1);
  const std::string LAddress = "127.0.0.1:" + std::to_string(LSocksPort);
  setenv("EXITWATCH_TOR_SOCKS_ADDRESS", LAddress.c_str(), 1);
  setenv("EXITWATCH_TOR_CONTROL_ADDRESS", LAddress.c_str(), 1);

  std::vector<double> LTimes;
  {
    // The window and its components go while the libraries still run.
    const TLibrariesScope LLibraries;
    RequireDerivedFormResource = true;
    Application->SetScaled(true);
    Application->Initialize();
    Application->CreateForm(Form1);
    if (!testsupport::ShowAndLayOut(Form1->GetHandle())) {
      std::fprintf(stderr, "the window did not show\n");
      return 1;
    }
    GProbe.Label = Form1->StatusBar1->GetPanels()->Items(0)->GetLabelHandle();
    g_signal_connect_after(GProbe.Label, "expose-event", G_CALLBACK(LabelExposed), nullptr);
    gdk_event_handler_set(HandleEvent, nullptr, nullptr);
    testsupport::TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
    GtkWidget* LButton = Form1->Button1->GetHandle();
    GdkWindow* LTarget = gtk_button_get_event_window(GTK_BUTTON(LButton));
    const GtkAllocation LSize = testsupport::AllocationOf(LButton);
    for (int i = 0; i < LPresses; ++i) {
      const size_t LBoxes = LAnswerer.Seen.size();
      GProbe.DrewBusy = false;
      GProbe.Armed = true;
      const TClock::time_point LPressed = TClock::now();
      gdk_test_simulate_button(LTarget, LSize.width / 2, LSize.height / 2, 1, GdkModifierType(0),
                               GDK_BUTTON_PRESS);
      gdk_test_simulate_button(LTarget, LSize.width / 2, LSize.height / 2, 1, GdkModifierType(0),
                               GDK_BUTTON_RELEASE);
      if (!testsupport::RunLoopUntil([] { return !GProbe.Armed; }, 5000)) {
        std::fprintf(stderr, "press %d: no repaint showed the busy text\n", i + 1);
        return 1;
      }
      LTimes.push_back(std::chrono::duration<double, std::milli>(GProbe.Shown - LPressed).count());
      std::printf("press %2d: %.2f ms\n", i + 1, LTimes.back());
      // The check ends in its failure box; the next press waits for the
      // buttons to come back.
      if (!testsupport::RunLoopUntil(
              [&] { return LAnswerer.Seen.size() > LBoxes && Form1->Button1->GetEnabled(); }, 10000)) {
        std::fprintf(stderr, "press %d: the check did not end\n", i + 1);
        return 1;
      }
      testsupport::RunLoopUntil([] { return false; }, 100);
    }
    FreeAndNil(Application);
    Form1 = nullptr;
  }
  close(LRefusing);

  std::vector<double> LSorted = LTimes;
  std::sort(LSorted.begin(), LSorted.end());
  const size_t n = LSorted.size();
  const double LMedian = n % 2 ? LSorted[n / 2] : (LSorted[n / 2 - 1] + LSorted[n / 2]) / 2;
  std::printf("presses %zu: median %.2f ms, min %.2f ms, max %.2f ms\n", n, LMedian, LSorted.front(),
              LSorted.back());
  return 0;
}
