// The real exitwatch program under the test display, driven from outside as
// a person would: xdotool moves the pointer, clicks and types through the X
// server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EnvironmentScope.h"
#include "XWindowClient.h"
#include "XvfbDisplay.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The program sits in the build directory, one level above the test programs.
std::string ProgramPath() {
  char LPath[4096];
  ssize_t LLen = readlink("/proc/self/exe", LPath, sizeof(LPath) - 1);
  if (LLen <= 0) return std::string();
  std::string LSelf(LPath, static_cast<size_t>(LLen));
  std::string LDir = LSelf.substr(0, LSelf.rfind('/'));
  return LDir.substr(0, LDir.rfind('/')) + "/exitwatch";
}

// AStdout, when given, becomes the child's output; AQuiet drops its error
// output.
pid_t Spawn(const std::vector<std::string>& AArgs, int AStdout = -1, bool AQuiet = false) {
  std::vector<char*> LArgv;
  for (const std::string& LArg : AArgs) LArgv.push_back(const_cast<char*>(LArg.c_str()));
  LArgv.push_back(nullptr);
  posix_spawn_file_actions_t LActions;
  posix_spawn_file_actions_init(&LActions);
  if (AStdout >= 0) posix_spawn_file_actions_adddup2(&LActions, AStdout, 1);
  if (AQuiet) posix_spawn_file_actions_addopen(&LActions, 2, "/dev/null", O_WRONLY, 0);
  pid_t LPid = -1;
  if (posix_spawnp(&LPid, LArgv[0], &LActions, nullptr, LArgv.data(), environ) != 0) LPid = -1;
  posix_spawn_file_actions_destroy(&LActions);
  return LPid;
}

// The exit status of APid once it has ended, or nothing after ATimeout.
std::optional<int> WaitFor(pid_t APid, std::chrono::milliseconds ATimeout) {
  auto LDeadline = std::chrono::steady_clock::now() + ATimeout;
  for (;;) {
    int LStatus = 0;
    if (waitpid(APid, &LStatus, WNOHANG) == APid) return LStatus;
    if (std::chrono::steady_clock::now() > LDeadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Runs xdotool with a time limit and returns what it printed. Its complaints
// about windows that closed while it sent keys are expected and dropped.
std::string XDoTool(const std::vector<std::string>& AArgs) {
  int LPipe[2];
  if (pipe(LPipe) != 0) return std::string();
  std::vector<std::string> LArgs{"xdotool"};
  LArgs.insert(LArgs.end(), AArgs.begin(), AArgs.end());
  pid_t LPid = Spawn(LArgs, LPipe[1], true);
  close(LPipe[1]);
  std::string LOutput;
  if (LPid > 0) {
    // Bounded: an xdotool stuck on the X server must not hang the test.
    const auto LDeadline = std::chrono::steady_clock::now() + 5s;
    char LBuffer[256];
    for (;;) {
      const auto LLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now());
      pollfd LPoll{LPipe[0], POLLIN, 0};
      if (LLeft.count() <= 0 || poll(&LPoll, 1, static_cast<int>(LLeft.count())) <= 0) break;
      const ssize_t LRead = read(LPipe[0], LBuffer, sizeof(LBuffer));
      if (LRead <= 0) break;
      LOutput.append(LBuffer, static_cast<size_t>(LRead));
    }
    if (!WaitFor(LPid, 5s)) {
      kill(LPid, SIGKILL);
      WaitFor(LPid, 5s);
    }
  }
  close(LPipe[0]);
  return LOutput;
}

// The first visible window whose whole title is ATitle; empty when none shows
// up within ATimeout.
std::string FindWindow(const std::string& ATitle, std::chrono::milliseconds ATimeout) {
  auto LDeadline = std::chrono::steady_clock::now() + ATimeout;
  for (;;) {
    std::istringstream LIds(XDoTool({"search", "--onlyvisible", "--name", "^" + ATitle + "$"}));
    std::string LId;
    if (LIds >> LId) return LId;
    if (std::chrono::steady_clock::now() > LDeadline) return std::string();
    std::this_thread::sleep_for(50ms);
  }
}

bool WindowGone(const std::string& ATitle, std::chrono::milliseconds ATimeout) {
  auto LDeadline = std::chrono::steady_clock::now() + ATimeout;
  while (!FindWindow(ATitle, 0ms).empty())
    if (std::chrono::steady_clock::now() > LDeadline) return false;
  return true;
}

// Clicks the middle of "change tor exit node" (168,152 and 272x25 in the
// stored layout) until the error box appears.
std::string PressChangeExitNode(const std::string& AWindow) {
  for (int LTry = 0; LTry < 3; ++LTry) {
    XDoTool({"mousemove", "--window", AWindow, "304", "164", "click", "1"});
    std::string LBox = FindWindow("exitwatch", 3s);
    if (!LBox.empty()) return LBox;
  }
  return std::string();
}

}  // namespace

TEST(Program, ErrorBoxGoesOnAfterEscapeOrOKAndAbortEndsWithExitCodeZero) {
  std::string LError;
  ASSERT_TRUE(testsupport::EnsureTestDisplay(LError)) << LError;
  const std::string LProgram = ProgramPath();
  ASSERT_EQ(0, access(LProgram.c_str(), X_OK)) << "build the exitwatch program first: " << LProgram;

  // A ControlPassword with a line break is refused before anything is
  // sent, so each press fails the same way whatever listens on port 9051.
  struct TPasswordForTheChild {
    std::optional<std::string> Saved;
    TPasswordForTheChild() {
      if (const char* LValue = std::getenv("EXITWATCH_CONTROL_PASSWORD")) Saved = LValue;
      setenv("EXITWATCH_CONTROL_PASSWORD", "not\nvalid", 1);
    }
    ~TPasswordForTheChild() {
      if (Saved)
        setenv("EXITWATCH_CONTROL_PASSWORD", Saved->c_str(), 1);
      else
        unsetenv("EXITWATCH_CONTROL_PASSWORD");
    }
  } LPassword;
  pid_t LPid = Spawn({LProgram});
  ASSERT_GT(LPid, 0);
  struct TKillAtEnd {
    pid_t Pid;
    ~TKillAtEnd() {
      if (Pid > 0 && !WaitFor(Pid, 0ms)) {
        kill(Pid, SIGKILL);
        WaitFor(Pid, 5s);
      }
    }
  } LKill{LPid};

  const std::string LWindow = FindWindow("Form1", 10s);
  ASSERT_FALSE(LWindow.empty()) << "the main window did not appear";
  EXPECT_NE(std::string::npos, XDoTool({"getwindowgeometry", LWindow}).find("Geometry: 841x642"));

  // The press fails on the refused setting. Escape, and Return (which
  // presses the default button, OK), close the box and the program goes on;
  // each press shows the box anew.
  for (const char* LKey : {"Escape", "Return"}) {
    std::string LBox = PressChangeExitNode(LWindow);
    ASSERT_FALSE(LBox.empty()) << "no error box after the press before " << LKey;
    XDoTool({"key", "--window", LBox, LKey});
    EXPECT_TRUE(WindowGone("exitwatch", 5s)) << LKey;
    ASSERT_FALSE(WaitFor(LPid, 300ms)) << "the program ended after " << LKey;
  }

  // The box's Abort button (Alt+A) ends the program at once, with exit
  // code 0.
  std::string LBox = PressChangeExitNode(LWindow);
  ASSERT_FALSE(LBox.empty()) << "no error box after the last press";
  XDoTool({"key", "--window", LBox, "alt+a"});
  std::optional<int> LStatus = WaitFor(LPid, 10s);
  ASSERT_TRUE(LStatus) << "Abort did not end the program";
  LKill.Pid = -1;
  ASSERT_TRUE(WIFEXITED(*LStatus)) << "ended by signal " << WTERMSIG(*LStatus);
  EXPECT_EQ(0, WEXITSTATUS(*LStatus));
}

// The program holds the Tor control password and the service token in its
// memory, so a crash must not write a core file.
TEST(Program, WritesNoCoreFile) {
  std::string LError;
  ASSERT_TRUE(testsupport::EnsureTestDisplay(LError)) << LError;
  const std::string LProgram = ProgramPath();
  ASSERT_EQ(0, access(LProgram.c_str(), X_OK)) << "build the exitwatch program first: " << LProgram;
  pid_t LPid = Spawn({LProgram});
  ASSERT_GT(LPid, 0);
  struct TKillAtEnd {
    pid_t Pid;
    ~TKillAtEnd() {
      kill(Pid, SIGKILL);
      WaitFor(Pid, 5s);
    }
  } LKill{LPid};
  ASSERT_FALSE(FindWindow("Form1", 10s).empty()) << "the main window did not appear";

  std::ifstream LLimits("/proc/" + std::to_string(LPid) + "/limits");
  std::string LLine, LCore;
  while (std::getline(LLimits, LLine))
    if (LLine.rfind("Max core file size", 0) == 0) LCore = LLine;
  std::istringstream LFields(LCore.substr(std::string("Max core file size").size()));
  std::string LSoft, LHard;
  LFields >> LSoft >> LHard;
  EXPECT_EQ("0", LSoft) << LCore;
  EXPECT_EQ("0", LHard) << LCore;
}

// Closing the window while "check" waits for Tor ends the program within a
// second, with exit code 0: the wait on the worker thread holds nothing up,
// and (in the sanitizer build) the exit finds no leak. The SOCKS port here
// takes the connection into its backlog and never answers, so the check
// would wait its full 30 s.
TEST(Program, ClosingDuringACheckEndsAtOnce) {
  std::string LError;
  ASSERT_TRUE(testsupport::EnsureTestDisplay(LError)) << LError;
  const std::string LProgram = ProgramPath();
  ASSERT_EQ(0, access(LProgram.c_str(), X_OK)) << "build the exitwatch program first: " << LProgram;

  const int LSilent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(LSilent, 0);
  struct TCloseAtEnd {
    int Fd;
    ~TCloseAtEnd() { close(Fd); }
  } LCloseSilent{LSilent};
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t LLen = sizeof(LAddr);
  ASSERT_EQ(0, bind(LSilent, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)));
  ASSERT_EQ(0, listen(LSilent, 4));
  ASSERT_EQ(0, getsockname(LSilent, reinterpret_cast<sockaddr*>(&LAddr), &LLen));
  const std::string LSocks = "127.0.0.1:" + std::to_string(ntohs(LAddr.sin_port));

  // The child reads these; no settings file of the user's is read.
  testsupport::TConfigHomeScope LHome("exitwatch-close");
  testsupport::TEnvironmentScope LSaved({"EXITWATCH_GEO_SERVICE_HOST", "EXITWATCH_GEO_SERVICE_TOKEN",
                                         "EXITWATCH_TOR_SOCKS_ADDRESS", "EXITWATCH_TOR_CONTROL_ADDRESS"});
  setenv("EXITWATCH_GEO_SERVICE_HOST", "geo.example.org", 1);
  setenv("EXITWATCH_GEO_SERVICE_TOKEN", "0123456789abcd", 1);
  setenv("EXITWATCH_TOR_SOCKS_ADDRESS", LSocks.c_str(), 1);
  setenv("EXITWATCH_TOR_CONTROL_ADDRESS", LSocks.c_str(), 1);
  // In the sanitizer build the program's exit is checked for leaks, with
  // the test programs' one exception: fontconfig keeps its cache on purpose
  // (support/LeakSuppressions.cpp).
  testsupport::TEnvironmentScope LSavedLsan({"LSAN_OPTIONS"});
  const std::string LSuppressions = LHome.Path() + "/lsan.supp";
  std::ofstream(LSuppressions) << "leak:libfontconfig.so\n";
  const char* LLsan = std::getenv("LSAN_OPTIONS");
  setenv("LSAN_OPTIONS",
         ((LLsan && *LLsan ? std::string(LLsan) + ":" : std::string()) + "suppressions=" + LSuppressions)
             .c_str(),
         1);
  pid_t LPid = Spawn({LProgram});
  ASSERT_GT(LPid, 0);
  struct TKillAtEnd {
    pid_t Pid;
    ~TKillAtEnd() {
      if (Pid > 0 && !WaitFor(Pid, 0ms)) {
        kill(Pid, SIGKILL);
        WaitFor(Pid, 5s);
      }
    }
  } LKill{LPid};
  const std::string LWindow = FindWindow("Form1", 10s);
  ASSERT_FALSE(LWindow.empty()) << "the main window did not appear";

  // "check" sits at 528,152 (75x25); the check is under way once its
  // connection waits in the backlog.
  bool LConnected = false;
  for (int LTry = 0; LTry < 3 && !LConnected; ++LTry) {
    XDoTool({"mousemove", "--window", LWindow, "565", "164", "click", "1"});
    pollfd LPoll{LSilent, POLLIN, 0};
    LConnected = poll(&LPoll, 1, 3000) == 1;
  }
  ASSERT_TRUE(LConnected) << "the check did not connect to the SOCKS port";
  ASSERT_FALSE(WaitFor(LPid, 200ms)) << "the program ended by itself";

  testsupport::TXWindowClient LClient;
  ASSERT_TRUE(LClient.Opened());
  const auto LClosed = std::chrono::steady_clock::now();
  LClient.SendDeleteWindow(static_cast<Window>(std::stoul(LWindow)));
  std::optional<int> LStatus = WaitFor(LPid, 5s);
  const auto LTook =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - LClosed);
  ASSERT_TRUE(LStatus) << "the program did not end after the close";
  LKill.Pid = -1;
  std::cout << "[ close    ] the program ended " << LTook.count() << " ms after the close\n";
  EXPECT_LE(LTook.count(), 1000);
  ASSERT_TRUE(WIFEXITED(*LStatus)) << "ended by signal " << WTERMSIG(*LStatus);
  EXPECT_EQ(0, WEXITSTATUS(*LStatus));
}
