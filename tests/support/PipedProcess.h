// Runs a program with bytes on its standard input and collects its output,
// for tests that check results against a reference program (for example
// python3 -c SCRIPT). Header-only POSIX code: usable by every test program.
//
//   TPipedRun LRun = RunPiped({"python3", "-c", LScript}, LInput, 20s);
//   ASSERT_TRUE(LRun.Succeeded()) << LRun.Describe();
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

struct TPipedRun {
  bool Started = false;  // false: the program could not be run (see Err)
  bool TimedOut = false;
  int ExitCode = -1;  // -1 when it ended by a signal
  std::string Out;
  std::string Err;

  bool Succeeded() const { return Started && !TimedOut && ExitCode == 0; }
  std::string Describe() const {
    std::string LWhat = !Started       ? "not started"
                        : TimedOut     ? "timed out"
                        : ExitCode < 0 ? "killed by a signal"
                                       : "exit code " + std::to_string(ExitCode);
    return LWhat + "\n--- stderr:\n" + Err;
  }
};

namespace pipedprocess_detail {

class TFd {
 public:
  explicit TFd(int AFd = -1) : FFd(AFd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Close(); }
  int Get() const { return FFd; }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd;
};

// Appends what can be read now; false at end of file or on an error.
inline bool Drain(int AFd, std::string& AInto) {
  char LBuf[65536];
  for (;;) {
    const ssize_t N = ::read(AFd, LBuf, sizeof LBuf);
    if (N > 0) {
      AInto.append(LBuf, static_cast<size_t>(N));
      continue;
    }
    if (N < 0 && errno == EINTR) continue;
    return N < 0 && errno == EAGAIN;
  }
}

}  // namespace pipedprocess_detail

// Runs AArgv (argv[0] looked up in PATH) with AInput on its standard input,
// which is closed after the last byte. Past ATimeout the program's process
// group is killed.
inline TPipedRun RunPiped(const std::vector<std::string>& AArgv, const std::string& AInput,
                          std::chrono::milliseconds ATimeout) {
  using pipedprocess_detail::TFd;
  using TClock = std::chrono::steady_clock;
  TPipedRun LRun;
  int LIn[2], LOut[2], LErr[2];
  LRun.Err = AArgv.empty() ? "no program" : "pipe2 failed";
  if (AArgv.empty() || ::pipe2(LIn, O_CLOEXEC) != 0) return LRun;
  TFd LInRead(LIn[0]), LInWrite(LIn[1]);
  if (::pipe2(LOut, O_CLOEXEC) != 0) return LRun;
  TFd LOutRead(LOut[0]), LOutWrite(LOut[1]);
  if (::pipe2(LErr, O_CLOEXEC) != 0) return LRun;
  TFd LErrRead(LErr[0]), LErrWrite(LErr[1]);
  LRun.Err.clear();

  std::vector<std::string> LArgText(AArgv);
  std::vector<char*> LArgv;
  for (auto& S : LArgText) LArgv.push_back(S.data());
  LArgv.push_back(nullptr);

  posix_spawn_file_actions_t LActions;
  posix_spawn_file_actions_init(&LActions);
  posix_spawn_file_actions_adddup2(&LActions, LInRead.Get(), 0);
  posix_spawn_file_actions_adddup2(&LActions, LOutWrite.Get(), 1);
  posix_spawn_file_actions_adddup2(&LActions, LErrWrite.Get(), 2);
  posix_spawnattr_t LAttr;
  posix_spawnattr_init(&LAttr);
  posix_spawnattr_setpgroup(&LAttr, 0);
  sigset_t LNone, LDefaults;
  sigemptyset(&LNone);
  sigemptyset(&LDefaults);
  sigaddset(&LDefaults, SIGPIPE);
  posix_spawnattr_setsigmask(&LAttr, &LNone);
  posix_spawnattr_setsigdefault(&LAttr, &LDefaults);
  posix_spawnattr_setflags(&LAttr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t LPid = 0;
  const int LRc = ::posix_spawnp(&LPid, LArgv[0], &LActions, &LAttr, LArgv.data(), environ);
  posix_spawn_file_actions_destroy(&LActions);
  posix_spawnattr_destroy(&LAttr);
  if (LRc != 0) {
    LRun.Err = "cannot run " + AArgv[0] + ": " + std::strerror(LRc);
    return LRun;
  }
  LRun.Started = true;
  // A program that exits before reading all its input must not end this
  // process with SIGPIPE: the write then fails with EPIPE instead.
  struct sigaction LIgnore {
  }, LOldPipe{};
  LIgnore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &LIgnore, &LOldPipe);
  LInRead.Close();
  LOutWrite.Close();
  LErrWrite.Close();
  for (int LFd : {LInWrite.Get(), LOutRead.Get(), LErrRead.Get()}) ::fcntl(LFd, F_SETFL, O_NONBLOCK);

  // One loop feeds the input and drains both outputs, so neither side can
  // block the other on a full pipe.
  size_t LWritten = 0;
  if (AInput.empty()) LInWrite.Close();
  bool LOutOpen = true, LErrOpen = true;
  const auto LDeadline = TClock::now() + ATimeout;
  while ((LOutOpen || LErrOpen || LInWrite.Get() >= 0) && TClock::now() < LDeadline) {
    pollfd LFds[3] = {{LInWrite.Get(), POLLOUT, 0},
                      {LOutOpen ? LOutRead.Get() : -1, POLLIN, 0},
                      {LErrOpen ? LErrRead.Get() : -1, POLLIN, 0}};
    const auto LLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - TClock::now()).count();
    const int N = ::poll(LFds, 3, static_cast<int>(std::clamp<long long>(LLeft, 1, 1000)));
    if (N < 0 && errno != EINTR) break;
    if (LInWrite.Get() >= 0 && (LFds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t W = ::write(LInWrite.Get(), AInput.data() + LWritten, AInput.size() - LWritten);
      if (W > 0) LWritten += static_cast<size_t>(W);
      if ((W < 0 && errno != EINTR && errno != EAGAIN) || LWritten == AInput.size()) LInWrite.Close();
    }
    if (LOutOpen && (LFds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      LOutOpen = pipedprocess_detail::Drain(LOutRead.Get(), LRun.Out);
    if (LErrOpen && (LFds[2].revents & (POLLIN | POLLHUP | POLLERR)))
      LErrOpen = pipedprocess_detail::Drain(LErrRead.Get(), LRun.Err);
  }
  LInWrite.Close();
  ::sigaction(SIGPIPE, &LOldPipe, nullptr);
  int LStatus = 0;
  for (;;) {
    const pid_t W = ::waitpid(LPid, &LStatus, WNOHANG);
    if (W == LPid) break;
    if (W < 0 && errno != EINTR) break;
    if (TClock::now() >= LDeadline) {
      LRun.TimedOut = true;
      ::kill(-LPid, SIGKILL);
      while (::waitpid(LPid, &LStatus, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  LRun.ExitCode = WIFEXITED(LStatus) ? WEXITSTATUS(LStatus) : -1;
  return LRun;
}
