// The HTTP client beside curl, on loopback, both measured the same way: each
// iteration runs two whole processes back to back (this program in "fetch"
// mode, and curl) and takes their wall times and peak resident sets from the
// kernel, so process start-up and connection set-up count alike on both
// sides.
//
//   http_bench fetch [--repeat N] [--socks5 HOST:PORT] [--http1.0]
//                    [--cafile FILE] [--fresh] URL
//       N GETs of URL over one kept-alive connection into a stream that
//       keeps nothing; exit status 0 when every body arrived whole. With
//       --cafile, https goes through the OpenSSL handler trusting FILE;
//       with --fresh, each request asks for "Connection: close", so each
//       one makes a connection (and a TLS handshake) of its own.
//   http_bench [benchmark flags]
//       the cases below, ours and curl's; the servers come from the
//       environment (bench/http_vs_curl.sh starts them):
//       EXITWATCH_BENCH_NGINX  base URL of tests/peers/nginx.sh's nginx
//       EXITWATCH_BENCH_DANTE  HOST:PORT of a dante without credentials
//       EXITWATCH_BENCH_MEDIUM 1 when that nginx also serves medium.bin, a
//                              20 MiB body
//       EXITWATCH_BENCH_CURL   the curl to run (default: curl from PATH)
//       EXITWATCH_BENCH_NGINX_TLS  base https URL of the same nginx's HTTPS
//                              server, EXITWATCH_BENCH_CAFILE the CA that
//                              signed its certificate
//
// Cases: a 200 MiB body by length, chunked and until close (and a 20 MiB
// one by length and chunked, for the peak memory beside it); 1,000 small
// GETs over one connection; the length and small cases through dante; and
// over TLS the 200 MiB body by length and chunked, and 200 small GETs each
// on a fresh connection with a full handshake (curl is told not to resume
// sessions, and we keep none).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "IdHTTP.h"
#include "IdIOHandlerStack.h"
#include "IdProtocolsInit.h"
#include "IdSSLOpenSSL.h"
#include "IdSocks.h"

extern char** environ;

namespace {

// Counts what it is given and keeps none of it.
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
  std::string LSocks, LUrl, LCAFile;
  bool LHttp10 = false;
  bool LFresh = false;
  for (int I = 2; I < AArgc; ++I) {
    const std::string LArg = AArgv[I];
    if (LArg == "--repeat" && I + 1 < AArgc) {
      LRepeat = std::atoi(AArgv[++I]);
    } else if (LArg == "--socks5" && I + 1 < AArgc) {
      LSocks = AArgv[++I];
    } else if (LArg == "--http1.0") {
      LHttp10 = true;
    } else if (LArg == "--cafile" && I + 1 < AArgc) {
      LCAFile = AArgv[++I];
    } else if (LArg == "--fresh") {
      LFresh = true;
    } else {
      LUrl = LArg;
    }
  }
  if (LUrl.empty() || LRepeat < 1) {
    std::fprintf(
        stderr,
        "usage: http_bench fetch [--repeat N] [--socks5 HOST:PORT] [--http1.0] [--cafile FILE] [--fresh] "
        "URL\n");
    return 2;
  }
  try {
    TOwnedPtr<TIdHTTP> LHTTP(TComponent::Create<TIdHTTP>());
    TOwnedPtr<TIdSocksInfo> LProxy;
    TOwnedPtr<TIdIOHandlerStack> LHandler;
    if (!LCAFile.empty()) {
      auto* LTLS = TComponent::Create<TIdSSLIOHandlerSocketOpenSSL>();
      LTLS->SetCAFile(LCAFile);
      LHandler.reset(LTLS);
      LHTTP->SetIOHandler(LHandler.get());
    }
    if (!LSocks.empty()) {
      const size_t LColon = LSocks.rfind(':');
      LProxy.reset(TComponent::Create<TIdSocksInfo>());
      LProxy->SetHost(LSocks.substr(0, LColon));
      LProxy->SetPort(static_cast<std::uint16_t>(std::atoi(LSocks.c_str() + LColon + 1)));
      LProxy->SetVersion(svSocks5);
      if (!LHandler) LHandler.reset(TComponent::Create<TIdIOHandlerStack>());
      LHandler->SetTransparentProxy(LProxy.get());
      LHTTP->SetIOHandler(LHandler.get());
    }
    LHTTP->SetReadTimeout(30000);
    if (LHttp10) LHTTP->SetProtocolVersion(pv1_0);
    if (LFresh) LHTTP->GetRequest()->SetConnection("close");
    std::int64_t LTotal = 0;
    for (int I = 0; I < LRepeat; ++I) {
      TDiscardStream LSink;
      LHTTP->Get(LUrl, &LSink);
      if (LHTTP->GetResponseCode() != 200 || LSink.GetSize() == 0) {
        std::fprintf(stderr, "request %d: %s, %lld bytes\n", I, LHTTP->GetResponseText().c_str(),
                     static_cast<long long>(LSink.GetSize()));
        return 1;
      }
      LTotal += LSink.GetSize();
    }
    std::printf("%lld\n", static_cast<long long>(LTotal));
    return 0;
  } catch (const Exception& E) {
    std::fprintf(stderr, "%s\n", E.Message().c_str());
    return 1;
  }
}

std::string SelfPath() {
  return bench::SelfPath("http_bench");
}

using bench::TChild;

TChild RunChild(const std::vector<std::string>& AArgv) {
  return bench::RunChild(AArgv, /*AQuietErrors=*/true);
}

// One repetition runs both sides back to back, so that the two runs of a
// pair share the machine's load of that moment (other work on a shared
// machine moves run times by tens of percent within seconds); the order
// alternates between repetitions. The benchmark's time is ours; curl's time,
// the pair's ratio and both peak resident sets are counters.
void RunPair(benchmark::State& AState, const std::vector<std::string>& AOurs,
             const std::vector<std::string>& ACurl, std::int64_t ABytes, int& VRound) {
  for (auto _ : AState) {
    const bool LCurlFirst = (VRound++ % 2) == 1;
    TChild LCurl;
    if (LCurlFirst) LCurl = RunChild(ACurl);
    const TChild LOurs = RunChild(AOurs);
    if (!LCurlFirst) LCurl = RunChild(ACurl);
    if (!LOurs.Ok || !LCurl.Ok) {
      const auto& LFailed = LOurs.Ok ? ACurl : AOurs;
      AState.SkipWithError(("failed: " + LFailed[0] + " " + LFailed.back()).c_str());
      break;
    }
    AState.SetIterationTime(LOurs.Seconds);
    AState.counters["curl_ms"] = LCurl.Seconds * 1e3;
    AState.counters["curl_per_ours"] = LCurl.Seconds / LOurs.Seconds;
    AState.counters["peak_rss_kib"] = static_cast<double>(LOurs.PeakKiB);
    AState.counters["curl_peak_rss_kib"] = static_cast<double>(LCurl.PeakKiB);
  }
  AState.SetBytesProcessed(AState.iterations() * ABytes);
}

// A curl config file that fetches AUrl ACount times into /dev/null.
std::string CurlConfig(const std::string& AUrl, int ACount) {
  char LName[] = "/tmp/http_bench_curl.XXXXXX";
  const int LFd = ::mkstemp(LName);
  if (LFd >= 0) ::close(LFd);
  std::ofstream LOut(LName);
  for (int I = 0; I < ACount; ++I) LOut << "url = \"" << AUrl << "\"\noutput = \"/dev/null\"\n";
  return LName;
}

std::vector<std::string> GConfigs;
// Each case's count of repetitions run, for the alternating order.
std::vector<std::unique_ptr<int>> GRounds;

// ACAFile: an https case, verified against that CA; AFresh: a connection
// (and handshake) per request.
void Register(const std::string& AName, const std::string& AUrl, int ARepeat, const std::string& ASocks,
              std::int64_t ABytes, const std::string& ACAFile = std::string(), bool AFresh = false) {
  const char* LCurlEnv = std::getenv("EXITWATCH_BENCH_CURL");
  const std::string LCurl = LCurlEnv && *LCurlEnv ? LCurlEnv : "curl";
  std::vector<std::string> LOurs{SelfPath(), "fetch", "--repeat", std::to_string(ARepeat)};
  std::vector<std::string> LTheirs{LCurl, "-s", "-S", "--fail"};
  if (!ASocks.empty()) {
    LOurs.insert(LOurs.end(), {"--socks5", ASocks});
    LTheirs.insert(LTheirs.end(), {"--socks5", ASocks});
  }
  if (!ACAFile.empty()) {
    LOurs.insert(LOurs.end(), {"--cafile", ACAFile});
    LTheirs.insert(LTheirs.end(), {"--cacert", ACAFile, "--no-sessionid"});
  }
  if (AFresh) {
    LOurs.push_back("--fresh");
    LTheirs.insert(LTheirs.end(), {"-H", "Connection: close"});
  }
  LOurs.push_back(AUrl);
  if (ARepeat == 1) {
    LTheirs.insert(LTheirs.end(), {"-o", "/dev/null", AUrl});
  } else {
    GConfigs.push_back(CurlConfig(AUrl, ARepeat));
    LTheirs.insert(LTheirs.end(), {"-K", GConfigs.back()});
  }
  GRounds.push_back(std::make_unique<int>(0));
  benchmark::RegisterBenchmark(AName.c_str(),
                               [LOurs, LTheirs, ABytes, LRound = GRounds.back().get()](benchmark::State& S) {
                                 RunPair(S, LOurs, LTheirs, ABytes, *LRound);
                               })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
  // A main of its own starts the libraries itself: without them no I/O
  // handler class is registered and every fetch fails.
  if (argc > 1 && std::strcmp(argv[1], "fetch") == 0) {
    const TLibrariesScope LLibraries;
    return Fetch(argc, argv);
  }

  const char* LNginx = std::getenv("EXITWATCH_BENCH_NGINX");
  const char* LDante = std::getenv("EXITWATCH_BENCH_DANTE");
  if (!LNginx || !*LNginx) {
    std::fprintf(stderr, "EXITWATCH_BENCH_NGINX is not set: run bench/http_vs_curl.sh\n");
    return 2;
  }
  const std::string LBase = LNginx;
  const std::int64_t LLarge = 200ll * 1048576;
  const std::int64_t LSmall = 13ll * 1000;
  Register("large_length", LBase + "/large.bin", 1, "", LLarge);
  Register("large_chunked", LBase + "/chunked/large.bin", 1, "", LLarge);
  Register("large_close", LBase + "/close/large.bin", 1, "", LLarge);
  Register("small_1000", LBase + "/hello.txt", 1000, "", LSmall);
  const char* LMedium = std::getenv("EXITWATCH_BENCH_MEDIUM");
  if (LMedium && std::strcmp(LMedium, "1") == 0) {
    Register("medium_length", LBase + "/medium.bin", 1, "", 20ll * 1048576);
    Register("medium_chunked", LBase + "/chunked/medium.bin", 1, "", 20ll * 1048576);
  }
  if (LDante && *LDante) {
    Register("dante_large_length", LBase + "/large.bin", 1, LDante, LLarge);
    Register("dante_small_1000", LBase + "/hello.txt", 1000, LDante, LSmall);
  }
  const char* LTls = std::getenv("EXITWATCH_BENCH_NGINX_TLS");
  const char* LCAFile = std::getenv("EXITWATCH_BENCH_CAFILE");
  if (LTls && *LTls && LCAFile && *LCAFile) {
    const std::string LTlsBase = LTls;
    Register("tls_large_length", LTlsBase + "/large.bin", 1, "", LLarge, LCAFile);
    Register("tls_large_chunked", LTlsBase + "/chunked/large.bin", 1, "", LLarge, LCAFile);
    Register("tls_fresh_small_200", LTlsBase + "/hello.txt", 200, "", 13ll * 200, LCAFile, true);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& LName : GConfigs) ::unlink(LName.c_str());
  return 0;
}
