#include "XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace testsupport {
namespace {

constexpr int StartTimeoutMs = 15000;
constexpr int StopTimeoutMs = 5000;

pid_t GXvfbPid = -1;
// The process that started the server: a forked child inherits the exit
// handler but must not stop the server of its parent.
pid_t GOwnerPid = -1;
bool GTried = false;
bool GAvailable = false;
std::string GError;

// Waits up to ATimeoutMs for the child to end; true when it has been reaped.
bool WaitForExit(pid_t APid, int ATimeoutMs) {
  auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;) {
    pid_t LDone = waitpid(APid, nullptr, WNOHANG);
    if (LDone == APid || (LDone < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= LDeadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void StopXvfb() {
  if (GXvfbPid <= 0 || getpid() != GOwnerPid) return;
  kill(GXvfbPid, SIGTERM);
  if (!WaitForExit(GXvfbPid, StopTimeoutMs)) {
    kill(GXvfbPid, SIGKILL);
    WaitForExit(GXvfbPid, StopTimeoutMs);
  }
  GXvfbPid = -1;
}

bool StartXvfb(std::string& AError) {
  int LPipe[2];
  if (pipe2(LPipe, O_CLOEXEC) != 0) {
    AError = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Everything the child needs is prepared before fork.
  const char* LArgs[] = {"Xvfb", "-displayfd", "3",         "-screen", "0",        "1600x1200x24",
                         "-dpi", "96",         "-nolisten", "tcp",     "-noreset", nullptr};
  const pid_t LParent = getpid();
  pid_t LPid = fork();
  if (LPid < 0) {
    AError = std::string("fork: ") + std::strerror(errno);
    close(LPipe[0]);
    close(LPipe[1]);
    return false;
  }
  if (LPid == 0) {
    // The server must not outlive a test program that crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != LParent) _exit(126);
    // dup2 onto itself would keep close-on-exec set (the pipe's write end is
    // descriptor 3 when standard input was closed): clear it instead.
    if (LPipe[1] == 3)
      fcntl(3, F_SETFD, 0);
    else
      dup2(LPipe[1], 3);
    int LNull = open("/dev/null", O_RDWR);
    if (LNull >= 0) {
      dup2(LNull, 0);
      dup2(LNull, 1);
      dup2(LNull, 2);
    }
    execvp(LArgs[0], const_cast<char* const*>(LArgs));
    _exit(127);
  }
  close(LPipe[1]);
  GXvfbPid = LPid;
  GOwnerPid = LParent;
  std::atexit(StopXvfb);

  // The server writes its display number once it accepts connections.
  std::string LNumber;
  auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartTimeoutMs);
  bool LDone = false;
  while (!LDone) {
    auto LLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now());
    if (LLeft.count() <= 0) break;
    pollfd LPoll{LPipe[0], POLLIN, 0};
    int LReady = poll(&LPoll, 1, static_cast<int>(LLeft.count()));
    if (LReady < 0 && errno == EINTR) continue;
    if (LReady <= 0) break;
    char LBuffer[32];
    ssize_t LRead = read(LPipe[0], LBuffer, sizeof(LBuffer));
    if (LRead <= 0) break;
    for (ssize_t i = 0; i < LRead; ++i) {
      if (LBuffer[i] == '\n') {
        LDone = true;
        break;
      }
      LNumber += LBuffer[i];
    }
  }
  close(LPipe[0]);
  if (!LDone || LNumber.empty()) {
    AError = "Xvfb did not report a display within the time limit (is the xvfb package installed?)";
    StopXvfb();
    return false;
  }
  setenv("DISPLAY", (":" + LNumber).c_str(), 1);
  return true;
}

}  // namespace

bool EnsureTestDisplay(std::string& AError) {
  if (!GTried) {
    GTried = true;
    const char* LDisplay = std::getenv("DISPLAY");
    GAvailable = (LDisplay && *LDisplay) ? true : StartXvfb(GError);
  }
  AError = GError;
  return GAvailable;
}

}  // namespace testsupport
