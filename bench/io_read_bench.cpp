// Read speed of the TCP client over loopback, each road beside a plain
// recv() loop on the same kind of connection as its reference.
//
//   ReadLn/...       1,000,000 lines of 12 characters ending in CR LF, read
//                    with ReadLn: with the default encodings (ASCII bytes to
//                    the OS-default text), and with ASCII, 8-bit or UTF-8 on
//                    both sides.
//   ReadLn/Reference recv() into a 32 KiB block (the handler's receive size),
//                    memchr for each LF, one std::string per line without
//                    its CR LF, as ReadLn returns it.
//   ReadStream/...   200 MiB of known length into a stream that keeps
//                    nothing, with ReadStream, against recv() loops with a
//                    256 KiB and a 32 KiB block.
//
// Each iteration makes a fresh connection to a sender thread that writes the
// bytes in large blocks and closes. Peak RSS is a counter, so that a
// body-sized allocation shows. bench/ratios.py runs this program and prints
// the median time of each benchmark over its group's reference.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "IdGlobal.h"
#include "IdIOHandler.h"
#include "IdTCPClient.h"

namespace {

constexpr std::int64_t KBodySize = 200LL * 1024 * 1024;
constexpr int KLineCount = 1000000;
constexpr int KLineChars = 12;

const std::string& BodyFeed() {
  static const std::string LFeed = [] {
    std::string L(1 << 20, '\0');
    for (std::size_t i = 0; i < L.size(); ++i) L[i] = static_cast<char>('a' + i % 26);
    return L;
  }();
  return LFeed;
}

// "line 0000000" CR LF, 1,000,000 times: 14 bytes a line.
const std::string& LinesFeed() {
  static const std::string LFeed = [] {
    std::string L;
    L.reserve(static_cast<std::size_t>(KLineCount) * (KLineChars + 2));
    char LLine[32];
    for (int i = 0; i < KLineCount; ++i) {
      std::snprintf(LLine, sizeof LLine, "line %07d\r\n", i);
      L += LLine;
    }
    return L;
  }();
  return LFeed;
}

void CountLines(benchmark::State& AState) {
  AState.SetItemsProcessed(AState.iterations() * KLineCount);
  AState.SetBytesProcessed(AState.iterations() * static_cast<std::int64_t>(LinesFeed().size()));
  AState.counters["peak_rss_MiB"] = bench::PeakRssMiB();
}

void CountBody(benchmark::State& AState) {
  AState.SetBytesProcessed(AState.iterations() * KBodySize);
  AState.counters["peak_rss_MiB"] = bench::PeakRssMiB();
}

// ---------------------------------------------------------------- ReadLn

void ReadLnReference(benchmark::State& AState) {
  constexpr std::size_t KBlock = 32768;
  std::vector<char> LBuffer(KBlock + 4096);
  for (auto _ : AState) {
    bench::TSender LSender(LinesFeed(), static_cast<std::int64_t>(LinesFeed().size()));
    int LSocket = bench::ConnectPlain(LSender.Port());
    if (LSocket < 0) {
      AState.SkipWithError("connect failed");
      break;
    }
    std::size_t LChars = 0;
    int LLines = 0;
    std::size_t LHave = 0;  // bytes in LBuffer, a partial line at its front
    while (LLines < KLineCount) {
      ssize_t LGot = ::recv(LSocket, LBuffer.data() + LHave, KBlock, 0);
      if (LGot <= 0) break;
      LHave += static_cast<std::size_t>(LGot);
      std::size_t LStart = 0;
      while (const void* LHit = std::memchr(LBuffer.data() + LStart, '\n', LHave - LStart)) {
        std::size_t LEnd = static_cast<std::size_t>(static_cast<const char*>(LHit) - LBuffer.data());
        std::size_t LLen = LEnd - LStart;
        if (LLen > 0 && LBuffer[LEnd - 1] == '\r') --LLen;
        std::string LLine(LBuffer.data() + LStart, LLen);
        benchmark::DoNotOptimize(LLine.data());
        LChars += LLine.size();
        ++LLines;
        LStart = LEnd + 1;
      }
      std::memmove(LBuffer.data(), LBuffer.data() + LStart, LHave - LStart);
      LHave -= LStart;
    }
    ::close(LSocket);
    if (LChars != static_cast<std::size_t>(KLineCount) * KLineChars) AState.SkipWithError("lines lost");
  }
  CountLines(AState);
}

// AEncoding null: the handler's default encodings; otherwise that encoding
// on both sides.
void ReadLnHandler(benchmark::State& AState, IIdTextEncodingPtr (*AEncoding)()) {
  const IIdTextEncodingPtr LEncoding = AEncoding ? AEncoding() : nullptr;
  for (auto _ : AState) {
    bench::TSender LSender(LinesFeed(), static_cast<std::int64_t>(LinesFeed().size()));
    TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
    LClient->SetHost("127.0.0.1");
    LClient->SetPort(LSender.Port());
    LClient->Connect();
    TIdIOHandler* LHandler = LClient->GetIOHandler();
    std::size_t LChars = 0;
    for (int i = 0; i < KLineCount; ++i) LChars += LHandler->ReadLn(LEncoding, LEncoding).size();
    if (LChars != static_cast<std::size_t>(KLineCount) * KLineChars) AState.SkipWithError("lines lost");
    LClient->Disconnect();
  }
  CountLines(AState);
}

// ------------------------------------------------------------ ReadStream

void ReadStreamReference(benchmark::State& AState, std::size_t ABlock) {
  std::vector<char> LBuffer(ABlock);
  for (auto _ : AState) {
    bench::TSender LSender(BodyFeed(), KBodySize);
    int LSocket = bench::ConnectPlain(LSender.Port());
    if (LSocket < 0) {
      AState.SkipWithError("connect failed");
      break;
    }
    std::int64_t LTotal = 0;
    while (LTotal < KBodySize) {
      ssize_t LGot = ::recv(LSocket, LBuffer.data(), LBuffer.size(), 0);
      if (LGot <= 0) break;
      LTotal += LGot;
    }
    ::close(LSocket);
    if (LTotal != KBodySize) AState.SkipWithError("short body");
  }
  CountBody(AState);
}

void ReadStreamHandler(benchmark::State& AState) {
  for (auto _ : AState) {
    bench::TSender LSender(BodyFeed(), KBodySize);
    TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
    LClient->SetHost("127.0.0.1");
    LClient->SetPort(LSender.Port());
    LClient->Connect();
    bench::TDiscardStream LSink;
    LClient->GetIOHandler()->ReadStream(&LSink, KBodySize, false);
    if (LSink.GetSize() != KBodySize) AState.SkipWithError("short body");
    LClient->Disconnect();
  }
  CountBody(AState);
}

}  // namespace

int main(int argc, char** argv) {
  // Built before any timing starts.
  LinesFeed();
  BodyFeed();
  auto LLines = [](const char* AName, auto AFunc) {
    benchmark::RegisterBenchmark(AName, AFunc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  };
  LLines("ReadLn/Reference", ReadLnReference);
  LLines("ReadLn/Default", [](benchmark::State& S) { ReadLnHandler(S, nullptr); });
  LLines("ReadLn/ASCII", [](benchmark::State& S) { ReadLnHandler(S, &IdTextEncoding_ASCII); });
  LLines("ReadLn/8Bit", [](benchmark::State& S) { ReadLnHandler(S, &IdTextEncoding_8Bit); });
  LLines("ReadLn/UTF8", [](benchmark::State& S) { ReadLnHandler(S, &IdTextEncoding_UTF8); });
  LLines("ReadStream/Reference256K", [](benchmark::State& S) { ReadStreamReference(S, 256 * 1024); });
  LLines("ReadStream/Reference32K", [](benchmark::State& S) { ReadStreamReference(S, 32 * 1024); });
  LLines("ReadStream/Handler", ReadStreamHandler);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
