// The cost of one response header line and of one 1-byte chunk in the HTTP
// client, beside curl, on loopback. A server in this program sends canned
// replies from 127.0.0.1; each iteration runs four whole processes (this
// program in "fetch" mode and curl, each for the reply with many units and
// for the same reply with one), in an order that alternates, and the cost of
// a unit is the difference of the two times over the difference of units:
// process start-up, connection set-up and the request cost the same on both
// replies and drop out.
//
//   http_units_bench fetch --repeat N --size BYTES URL
//       N GETs of URL over one kept-alive connection into a stream that
//       keeps nothing, with no bound on header lines; exit status 0 when
//       every reply is a 200 with BYTES body bytes.
//   http_units_bench [benchmark flags]
//       the cases; EXITWATCH_BENCH_CURL names the curl to run (default:
//       curl from PATH). With --benchmark_repetitions=9
//       --benchmark_report_aggregates_only=true the medians are printed:
//       ours_ns and curl_ns per unit, ours_per_curl (the median of the
//       pairs' ratios; 1.0 or less means at least curl's speed) and the peak
//       resident set of ours for both replies.
//
// Cases: a reply of 10,000 header lines (beside one of 1), ten times over one
// connection; a chunked body of 1,000,000 one-byte chunks (beside one of 1).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "IdHTTP.h"
#include "IdProtocolsInit.h"

extern char** environ;

namespace {

class TDiscardStream : public TStream {
 public:
  std::int64_t Read(void* /*ABuffer*/, std::int64_t /*ACount*/) override { return 0; }
  std::int64_t Write(const void* /*ABuffer*/, std::int64_t ACount) override {
    FPosition += ACount;
    if (FPosition > FSize) FSize = FPosition;
    return ACount;
  }
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override {
    if (AOrigin == soBeginning) FPosition = AOffset;
    if (AOrigin == soCurrent) FPosition += AOffset;
    if (AOrigin == soEnd) FPosition = FSize + AOffset;
    return FPosition;
  }
  std::int64_t GetSize() override { return FSize; }
  void SetSize(std::int64_t ANewSize) override { FSize = ANewSize; }

 private:
  std::int64_t FPosition = 0;
  std::int64_t FSize = 0;
};

int Fetch(int AArgc, char** AArgv) {
  int LRepeat = 1;
  std::int64_t LSize = -1;
  std::string LUrl;
  for (int I = 2; I < AArgc; ++I) {
    const std::string LArg = AArgv[I];
    if (LArg == "--repeat" && I + 1 < AArgc)
      LRepeat = std::atoi(AArgv[++I]);
    else if (LArg == "--size" && I + 1 < AArgc)
      LSize = std::atoll(AArgv[++I]);
    else
      LUrl = LArg;
  }
  if (LUrl.empty() || LRepeat < 1 || LSize < 0) {
    std::fprintf(stderr, "usage: http_units_bench fetch --repeat N --size BYTES URL\n");
    return 2;
  }
  try {
    TOwnedPtr<TIdHTTP> LHTTP(TComponent::Create<TIdHTTP>());
    LHTTP->SetReadTimeout(30000);
    LHTTP->SetMaxHeaderLines(0);
    for (int I = 0; I < LRepeat; ++I) {
      TDiscardStream LSink;
      LHTTP->Get(LUrl, &LSink);
      if (LHTTP->GetResponseCode() != 200 || LSink.GetSize() != LSize) {
        std::fprintf(stderr, "request %d: %s, %lld bytes\n", I, LHTTP->GetResponseText().c_str(),
                     static_cast<long long>(LSink.GetSize()));
        return 1;
      }
    }
    return 0;
  } catch (const Exception& E) {
    std::fprintf(stderr, "%s\n", E.Message().c_str());
    return 1;
  }
}

// ------------------------------------------------------------ the server

std::string HeaderReply(int ALines) {
  std::string L = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 2\r\n";
  char LLine[64];
  for (int I = 1; I < ALines; ++I) {
    // 28 bytes a line: curl refuses a head over 300 KiB.
    std::snprintf(LLine, sizeof LLine, "X-Filler-%05d: some value\r\n", I);
    L += LLine;
  }
  return L + "\r\nok";
}

std::string ChunkReply(int AChunks) {
  std::string L =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  L.reserve(L.size() + 6u * static_cast<unsigned>(AChunks) + 5);
  for (int I = 0; I < AChunks; ++I) L += "1\r\nx\r\n";
  return L + "0\r\n\r\n";
}

std::map<std::string, std::string> GReplies;

bool SendAll(int AFd, const std::string& AData) {
  std::size_t LDone = 0;
  while (LDone < AData.size()) {
    const ssize_t N = ::send(AFd, AData.data() + LDone, AData.size() - LDone, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    LDone += static_cast<std::size_t>(N);
  }
  return true;
}

// One connection at a time: the clients run one after the other.
void Serve(int AListener) {
  while (true) {
    const int LFd = ::accept(AListener, nullptr, nullptr);
    if (LFd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::string LIn;
    char LBuf[4096];
    bool LOpen = true;
    while (LOpen) {
      std::string::size_type LEnd;
      while ((LEnd = LIn.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t N = ::recv(LFd, LBuf, sizeof LBuf, 0);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) {
          LOpen = false;
          break;
        }
        LIn.append(LBuf, static_cast<std::size_t>(N));
      }
      if (!LOpen) break;
      const std::string LHead = LIn.substr(0, LEnd);
      LIn.erase(0, LEnd + 4);
      const std::string::size_type LSp = LHead.find(' ');
      const std::string LPath = LHead.substr(LSp + 1, LHead.find(' ', LSp + 1) - LSp - 1);
      const auto LReply = GReplies.find(LPath);
      if (LReply == GReplies.end()) {
        SendAll(LFd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      if (!SendAll(LFd, LReply->second)) break;
    }
    ::close(LFd);
  }
}

// ------------------------------------------------------------ the runs

std::string SelfPath() {
  return bench::SelfPath("http_units_bench");
}

using bench::TChild;

TChild RunChild(const std::vector<std::string>& AArgv) {
  return bench::RunChild(AArgv, /*AQuietErrors=*/false);
}

std::string CurlConfig(const std::string& AUrl, int ACount) {
  char LName[] = "/tmp/http_units_curl.XXXXXX";
  const int LFd = ::mkstemp(LName);
  if (LFd >= 0) ::close(LFd);
  std::ofstream LOut(LName);
  for (int I = 0; I < ACount; ++I) LOut << "url = \"" << AUrl << "\"\noutput = \"/dev/null\"\n";
  return LName;
}

std::vector<std::string> GConfigs;
std::string GBase;

struct TSide {
  std::vector<std::string> Ours, Curl;
};

TSide Sides(const std::string& APath, int ARepeat, std::int64_t ABytes) {
  const char* LCurlEnv = std::getenv("EXITWATCH_BENCH_CURL");
  const std::string LCurl = LCurlEnv && *LCurlEnv ? LCurlEnv : "curl";
  GConfigs.push_back(CurlConfig(GBase + APath, ARepeat));
  return {{SelfPath(), "fetch", "--repeat", std::to_string(ARepeat), "--size", std::to_string(ABytes),
           GBase + APath},
          {LCurl, "-s", "-S", "--fail", "-K", GConfigs.back()}};
}

// AUnits: the units the large reply holds beyond the small one, over all
// ARepeat requests.
void Register(const std::string& AName, const std::string& ALarge, std::int64_t ALargeBytes,
              const std::string& ASmall, std::int64_t ASmallBytes, int ARepeat, double AUnits) {
  const TSide LLarge = Sides(ALarge, ARepeat, ALargeBytes);
  const TSide LSmall = Sides(ASmall, ARepeat, ASmallBytes);
  auto LRound = std::make_shared<int>(0);
  benchmark::RegisterBenchmark(
      AName.c_str(),
      [LLarge, LSmall, AUnits, LRound](benchmark::State& S) {
        for (auto _ : S) {
          // Four runs in a turning order, so that a slow moment falls on each
          // side alike over the repetitions.
          const std::vector<const std::vector<std::string>*> LOrder[2] = {
              {&LLarge.Ours, &LLarge.Curl, &LSmall.Ours, &LSmall.Curl},
              {&LSmall.Curl, &LSmall.Ours, &LLarge.Curl, &LLarge.Ours}};
          std::map<const std::vector<std::string>*, TChild> LRuns;
          for (const auto* LArgv : LOrder[(*LRound)++ % 2]) {
            LRuns[LArgv] = RunChild(*LArgv);
            if (!LRuns[LArgv].Ok) {
              S.SkipWithError(("failed: " + (*LArgv)[0] + " " + LArgv->back()).c_str());
              return;
            }
          }
          const double LOurs = (LRuns[&LLarge.Ours].Seconds - LRuns[&LSmall.Ours].Seconds) / AUnits * 1e9;
          const double LCurl = (LRuns[&LLarge.Curl].Seconds - LRuns[&LSmall.Curl].Seconds) / AUnits * 1e9;
          S.SetIterationTime(LRuns[&LLarge.Ours].Seconds);
          S.counters["ours_ns"] = LOurs;
          S.counters["curl_ns"] = LCurl;
          S.counters["ours_per_curl"] = LOurs / LCurl;
          S.counters["rss_large_kib"] = static_cast<double>(LRuns[&LLarge.Ours].PeakKiB);
          S.counters["rss_small_kib"] = static_cast<double>(LRuns[&LSmall.Ours].PeakKiB);
          S.counters["curl_rss_large_kib"] = static_cast<double>(LRuns[&LLarge.Curl].PeakKiB);
        }
      })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "fetch") == 0) {
    const TLibrariesScope LLibraries;
    return Fetch(argc, argv);
  }

  constexpr int LLines = 10000, LChunks = 1000000, LHeaderRepeat = 10, LChunkRepeat = 2;
  const int LListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t LLen = sizeof LAddr;
  if (LListener < 0 || ::bind(LListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
      ::listen(LListener, 8) != 0 ||
      ::getsockname(LListener, reinterpret_cast<sockaddr*>(&LAddr), &LLen) != 0) {
    std::perror("listen on 127.0.0.1");
    return 1;
  }
  GBase = "http://127.0.0.1:" + std::to_string(ntohs(LAddr.sin_port));
  // The server is a process of its own: a child started by posix_spawn
  // shares this process's memory until its exec, and its peak resident set
  // would count the replies held here.
  const pid_t LServer = ::fork();
  if (LServer < 0) {
    std::perror("fork");
    return 1;
  }
  if (LServer == 0) {
    GReplies["/headers"] = HeaderReply(LLines);
    GReplies["/headers1"] = HeaderReply(1);
    GReplies["/chunks"] = ChunkReply(LChunks);
    GReplies["/chunks1"] = ChunkReply(1);
    Serve(LListener);
    ::_exit(0);
  }
  ::close(LListener);

  Register("header_lines", "/headers", 2, "/headers1", 2, LHeaderRepeat, double(LLines - 1) * LHeaderRepeat);
  Register("chunks_1_byte", "/chunks", LChunks, "/chunks1", 1, LChunkRepeat,
           double(LChunks - 1) * LChunkRepeat);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& LName : GConfigs) ::unlink(LName.c_str());
  ::kill(LServer, SIGTERM);
  ::waitpid(LServer, nullptr, 0);
  return 0;
}
