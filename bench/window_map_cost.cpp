// What the window costs at its start beside a GTK 2 hello world with the
// same widgets (window_hello): each round starts both programs, one after
// the other in an order that turns, under the test display (a private Xvfb
// when DISPLAY is unset), and takes for each the time from its start to the
// X server's MapNotify of its top-level window, and its resident set
// (VmRSS) at that moment, the program stopped there so that it does not run
// on while it is read. The programs are then killed by their PIDs.
//
//   window_map_cost [ROUNDS [PROGRAM [YARDSTICK]]]
//       ROUNDS (default 9); PROGRAM defaults to the exitwatch window of this
//       build, YARDSTICK to window_hello beside this program.
//
// Prints each round, then the medians and the median of the rounds' ratios
// (program / yardstick) for both figures.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "XvfbDisplay.h"

extern char** environ;

namespace {

using TClock = std::chrono::steady_clock;

struct TStart {
  double Ms = 0;
  long RssKiB = 0;
};

std::string SelfDir() {
  char LBuf[4096];
  const ssize_t N = ::readlink("/proc/self/exe", LBuf, sizeof LBuf - 1);
  std::string LPath = N > 0 ? std::string(LBuf, static_cast<size_t>(N)) : std::string(".");
  return LPath.substr(0, LPath.rfind('/'));
}

long VmRssKiB(pid_t APid) {
  std::ifstream LIn("/proc/" + std::to_string(APid) + "/status");
  std::string LLine;
  while (std::getline(LIn, LLine))
    if (LLine.rfind("VmRSS:", 0) == 0) return std::atol(LLine.c_str() + 6);
  return -1;
}

// Starts AProgram and waits (10 s at most) for a top-level window to be
// mapped; false when it fails to start or to map.
bool Measure(Display* ADisplay, const std::string& AProgram, TStart& VStart) {
  while (XPending(ADisplay)) {
    XEvent LEvent;
    XNextEvent(ADisplay, &LEvent);
  }
  posix_spawn_file_actions_t LActions;
  posix_spawn_file_actions_init(&LActions);
  posix_spawn_file_actions_addopen(&LActions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&LActions, 2, "/dev/null", O_WRONLY, 0);
  char* LArgv[] = {const_cast<char*>(AProgram.c_str()), nullptr};
  pid_t LPid = 0;
  const auto LStart = TClock::now();
  const int LRc = ::posix_spawn(&LPid, AProgram.c_str(), &LActions, nullptr, LArgv, environ);
  posix_spawn_file_actions_destroy(&LActions);
  if (LRc != 0) return false;
  bool LMapped = false;
  const auto LDeadline = LStart + std::chrono::seconds(10);
  while (!LMapped && TClock::now() < LDeadline) {
    if (!XPending(ADisplay)) {
      pollfd LPoll{ConnectionNumber(ADisplay), POLLIN, 0};
      ::poll(&LPoll, 1, 100);
      continue;
    }
    XEvent LEvent;
    XNextEvent(ADisplay, &LEvent);
    if (LEvent.type == MapNotify && !LEvent.xmap.override_redirect) {
      VStart.Ms = std::chrono::duration<double, std::milli>(TClock::now() - LStart).count();
      ::kill(LPid, SIGSTOP);
      VStart.RssKiB = VmRssKiB(LPid);
      LMapped = true;
    }
  }
  ::kill(LPid, SIGKILL);
  while (::waitpid(LPid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return LMapped && VStart.RssKiB > 0;
}

double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  const size_t n = AValues.size();
  return n % 2 ? AValues[n / 2] : (AValues[n / 2 - 1] + AValues[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int LRounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const std::string LProgram = argc > 2 ? argv[2] : SelfDir() + "/../exitwatch";
  const std::string LYardstick = argc > 3 ? argv[3] : SelfDir() + "/window_hello";
  std::string LError;
  if (LRounds < 1 || !testsupport::EnsureTestDisplay(LError)) {
    std::fprintf(stderr, "window_map_cost: %s\n",
                 LRounds < 1 ? "usage: window_map_cost [ROUNDS [PROGRAM [YARDSTICK]]]" : LError.c_str());
    return 2;
  }
  Display* LDisplay = XOpenDisplay(nullptr);
  if (!LDisplay) {
    std::fprintf(stderr, "window_map_cost: cannot open the display\n");
    return 1;
  }
  XSelectInput(LDisplay, DefaultRootWindow(LDisplay), SubstructureNotifyMask);
  XSync(LDisplay, False);
  // One unmeasured start of each fills the page cache.
  TStart LWarm;
  if (!Measure(LDisplay, LProgram, LWarm) || !Measure(LDisplay, LYardstick, LWarm)) {
    std::fprintf(stderr, "window_map_cost: %s or %s did not map a window\n", LProgram.c_str(),
                 LYardstick.c_str());
    return 1;
  }
  std::vector<double> LMs, LRss, LHelloMs, LHelloRss, LMsRatio, LRssRatio;
  std::printf("%-6s %10s %10s %12s %12s\n", "round", "ms", "hello ms", "RSS KiB", "hello KiB");
  for (int r = 0; r < LRounds; ++r) {
    TStart LOurs, LHello;
    const bool LOk = r % 2 ? (Measure(LDisplay, LYardstick, LHello) && Measure(LDisplay, LProgram, LOurs))
                           : (Measure(LDisplay, LProgram, LOurs) && Measure(LDisplay, LYardstick, LHello));
    if (!LOk) {
      std::fprintf(stderr, "window_map_cost: round %d: a program did not map a window\n", r + 1);
      return 1;
    }
    std::printf("%-6d %10.1f %10.1f %12ld %12ld\n", r + 1, LOurs.Ms, LHello.Ms, LOurs.RssKiB, LHello.RssKiB);
    LMs.push_back(LOurs.Ms);
    LHelloMs.push_back(LHello.Ms);
    LRss.push_back(static_cast<double>(LOurs.RssKiB));
    LHelloRss.push_back(static_cast<double>(LHello.RssKiB));
    LMsRatio.push_back(LOurs.Ms / LHello.Ms);
    LRssRatio.push_back(static_cast<double>(LOurs.RssKiB) / static_cast<double>(LHello.RssKiB));
  }
  std::printf("%-6s %10.1f %10.1f %12.0f %12.0f\n", "median", Median(LMs), Median(LHelloMs), Median(LRss),
              Median(LHelloRss));
  std::printf("median of the rounds' ratios: time to map %.3f, RSS at map %.3f\n", Median(LMsRatio),
              Median(LRssRatio));
  XCloseDisplay(LDisplay);
  return 0;
}
