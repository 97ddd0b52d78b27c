// Whole-process runs for the benchmarks that time our client beside curl:
// each side runs as a process of its own, so that start-up, the peak
// memory and the time are measured the same way for both.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// This program's own path, to run it again as the measured side; AFallback
// when /proc cannot tell.
inline std::string SelfPath(const char* AFallback) {
  char LBuf[4096];
  const ssize_t N = ::readlink("/proc/self/exe", LBuf, sizeof LBuf - 1);
  return N > 0 ? std::string(LBuf, static_cast<size_t>(N)) : std::string(AFallback);
}

struct TChild {
  bool Ok = false;
  double Seconds = 0;
  long PeakKiB = 0;
};

// Runs AArgv to its end with its standard output (and, with AQuietErrors,
// its standard error) on /dev/null: the wall time, the peak resident size
// and whether it exited with 0.
inline TChild RunChild(const std::vector<std::string>& AArgv, bool AQuietErrors) {
  std::vector<char*> LArgv;
  for (const auto& S : AArgv) LArgv.push_back(const_cast<char*>(S.c_str()));
  LArgv.push_back(nullptr);
  posix_spawn_file_actions_t LActions;
  posix_spawn_file_actions_init(&LActions);
  posix_spawn_file_actions_addopen(&LActions, 1, "/dev/null", O_WRONLY, 0);
  if (AQuietErrors) posix_spawn_file_actions_addopen(&LActions, 2, "/dev/null", O_WRONLY, 0);
  TChild LChild;
  const auto LStart = std::chrono::steady_clock::now();
  pid_t LPid = 0;
  const int LRc = ::posix_spawnp(&LPid, LArgv[0], &LActions, nullptr, LArgv.data(), environ);
  posix_spawn_file_actions_destroy(&LActions);
  if (LRc != 0) return LChild;
  int LStatus = 0;
  rusage LUsage{};
  while (::wait4(LPid, &LStatus, 0, &LUsage) < 0 && errno == EINTR) {
  }
  LChild.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - LStart).count();
  LChild.Ok = WIFEXITED(LStatus) && WEXITSTATUS(LStatus) == 0;
  LChild.PeakKiB = LUsage.ru_maxrss;
  return LChild;
}

}  // namespace bench
