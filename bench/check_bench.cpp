// The location check's road beside curl: through a local SOCKS 5 server
// (dante) to the geolocation stand-in, by host name, with the stand-in
// closing each connection after its answer. Both sides are measured alike:
// each iteration runs one whole process that makes all the rounds (this
// program in "rounds" mode, or curl with one URL per round), timed by wall
// clock, so start-up counts on both sides.
//
//   check_bench rounds --socks5 HOST:PORT --port N [--rounds R]
//       R checks (default 200) of the program's routine through the SOCKS
//       server to the stand-in on "localhost" port N, with the token of
//       the stand-in's "Berlin, DE" answer; exit status 0 when every
//       round showed that location.
//   check_bench [benchmark flags]
//       ours and curl --socks5-hostname, 200 rounds each; the servers come
//       from the environment (bench/check_vs_curl.sh starts them):
//       EXITWATCH_BENCH_DANTE  HOST:PORT of a dante without credentials
//       EXITWATCH_BENCH_GEO    the stand-in's port on 127.0.0.1
//       EXITWATCH_BENCH_CURL   the curl to run (default: curl from PATH)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ExitCheck.h"
#include "IdProtocolsInit.h"

extern char** environ;

namespace {

constexpr int KRounds = 200;
constexpr char KToken[] = "00000000000001";  // the stand-in's "Berlin, DE"
constexpr char KLocation[] = "Location: Berlin, DE";

// Counts the rounds that found the expected location, and the others.
class TCountingView {
 public:
  void Record(const TCheckOutcome& AOutcome) {
    if (AOutcome.Succeeded() && AOutcome.Message() == KLocation) {
      ++Shown;
      return;
    }
    std::fprintf(stderr, "%s\n", AOutcome.Message().c_str());
    ++Failures;
  }
  int Shown = 0;
  int Failures = 0;
};

int Rounds(int AArgc, char** AArgv) {
  std::string LSocks;
  int LPort = 0;
  int LRounds = KRounds;
  for (int I = 2; I + 1 < AArgc; I += 2) {
    const std::string LArg = AArgv[I];
    if (LArg == "--socks5") LSocks = AArgv[I + 1];
    if (LArg == "--port") LPort = std::atoi(AArgv[I + 1]);
    if (LArg == "--rounds") LRounds = std::atoi(AArgv[I + 1]);
  }
  const size_t LColon = LSocks.rfind(':');
  if (LColon == std::string::npos || LPort <= 0 || LPort > 65535 || LRounds < 1) {
    std::fprintf(stderr, "usage: check_bench rounds --socks5 HOST:PORT --port N [--rounds R]\n");
    return 2;
  }
  setenv("EXITWATCH_GEO_SERVICE_HOST", "localhost", 1);
  setenv("EXITWATCH_GEO_SERVICE_TOKEN", KToken, 1);
  const TLibrariesScope LLibraries;
  TCountingView LView;
  const std::string LHost = LSocks.substr(0, LColon);
  const auto LSocksPort = static_cast<std::uint16_t>(std::atoi(LSocks.c_str() + LColon + 1));
  for (int I = 0; I < LRounds && LView.Failures == 0; ++I)
    LView.Record(detail::CheckExitLocationAt(LHost, LSocksPort, static_cast<std::uint16_t>(LPort),
                                             KLocationReadTimeout));
  return LView.Shown == LRounds ? 0 : 1;
}

std::string SelfPath() {
  char LBuf[4096];
  ssize_t N = ::readlink("/proc/self/exe", LBuf, sizeof LBuf - 1);
  return N > 0 ? std::string(LBuf, static_cast<size_t>(N)) : std::string("check_bench");
}

// Runs AArgv to its end with stdout on /dev/null; its wall time in seconds,
// or a negative value when it failed.
double RunChild(const std::vector<std::string>& AArgv) {
  std::vector<char*> LArgv;
  for (const auto& S : AArgv) LArgv.push_back(const_cast<char*>(S.c_str()));
  LArgv.push_back(nullptr);
  posix_spawn_file_actions_t LActions;
  posix_spawn_file_actions_init(&LActions);
  posix_spawn_file_actions_addopen(&LActions, 1, "/dev/null", O_WRONLY, 0);
  const auto LStart = std::chrono::steady_clock::now();
  pid_t LPid = 0;
  const int LRc = ::posix_spawnp(&LPid, LArgv[0], &LActions, nullptr, LArgv.data(), environ);
  posix_spawn_file_actions_destroy(&LActions);
  if (LRc != 0) return -1;
  int LStatus = 0;
  while (::waitpid(LPid, &LStatus, 0) < 0 && errno == EINTR) {
  }
  const double LSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - LStart).count();
  return WIFEXITED(LStatus) && WEXITSTATUS(LStatus) == 0 ? LSeconds : -1;
}

void RunCase(benchmark::State& AState, const std::vector<std::string>& AArgv) {
  for (auto _ : AState) {
    const double LSeconds = RunChild(AArgv);
    if (LSeconds < 0) {
      AState.SkipWithError(("failed: " + AArgv[0]).c_str());
      break;
    }
    // Per round, so that the figure is the time of one check.
    AState.SetIterationTime(LSeconds / KRounds);
  }
}

// A curl config file that fetches AUrl ACount times into /dev/null.
std::string CurlConfig(const std::string& AUrl, int ACount) {
  char LName[] = "/tmp/check_bench_curl.XXXXXX";
  const int LFd = ::mkstemp(LName);
  if (LFd >= 0) ::close(LFd);
  std::ofstream LOut(LName);
  for (int I = 0; I < ACount; ++I) LOut << "url = \"" << AUrl << "\"\noutput = \"/dev/null\"\n";
  return LName;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "rounds") == 0) return Rounds(argc, argv);

  const char* LDante = std::getenv("EXITWATCH_BENCH_DANTE");
  const char* LGeo = std::getenv("EXITWATCH_BENCH_GEO");
  if (!LDante || !*LDante || !LGeo || !*LGeo) {
    std::fprintf(stderr,
                 "EXITWATCH_BENCH_DANTE and EXITWATCH_BENCH_GEO are not set: run bench/check_vs_curl.sh\n");
    return 2;
  }
  const char* LCurlEnv = std::getenv("EXITWATCH_BENCH_CURL");
  const std::string LCurl = LCurlEnv && *LCurlEnv ? LCurlEnv : "curl";
  const std::string LConfig =
      CurlConfig(std::string("http://localhost:") + LGeo + "/?token=" + KToken, KRounds);
  const std::vector<std::string> LOurs{SelfPath(), "rounds", "--socks5", LDante,
                                       "--port",   LGeo,     "--rounds", std::to_string(KRounds)};
  // The same road: the name goes to the SOCKS server, which resolves it.
  const std::vector<std::string> LTheirs{LCurl,  "-s", "-S",   "--fail", "--socks5-hostname",
                                         LDante, "-K", LConfig};
  for (const auto& [LSide, LArgv] : {std::pair{"ours", LOurs}, std::pair{"curl", LTheirs}}) {
    benchmark::RegisterBenchmark((std::string("check_200/") + LSide).c_str(),
                                 [LArgv = LArgv](benchmark::State& S) { RunCase(S, LArgv); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(LConfig.c_str());
  return 0;
}
