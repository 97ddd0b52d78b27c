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
//
//   ReadStreamNginx/...  with EXITWATCH_BENCH_NGINX=127.0.0.1:PORT/PATH set
//                    (bench/nginx_read_bench.sh starts such a server): one
//                    GET of that file (Connection: close), the body read by
//                    ReadStream after the header lines by ReadLn, against
//                    recv() loops of 256 KiB and 32 KiB over the same
//                    request, and curl -o /dev/null.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  LinesFeed();  // made before the timing starts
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
  LinesFeed();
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
  BodyFeed();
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
  BodyFeed();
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

// -------------------------------------------------- ReadStream from nginx

struct TNginxTarget {
  std::string FHost;
  std::uint16_t FPort = 0;
  std::string FPath;
};

// EXITWATCH_BENCH_NGINX=127.0.0.1:PORT/PATH; loopback only.
bool NginxTarget(TNginxTarget& VTarget) {
  const char* LValue = std::getenv("EXITWATCH_BENCH_NGINX");
  if (!LValue) return false;
  std::string L(LValue);
  std::size_t LColon = L.find(':');
  std::size_t LSlash = L.find('/');
  if (LColon == std::string::npos || LSlash == std::string::npos || LSlash < LColon) return false;
  VTarget.FHost = L.substr(0, LColon);
  if (VTarget.FHost != "127.0.0.1") return false;
  VTarget.FPort = static_cast<std::uint16_t>(std::atoi(L.substr(LColon + 1, LSlash - LColon - 1).c_str()));
  VTarget.FPath = L.substr(LSlash);
  return VTarget.FPort != 0;
}

std::string NginxRequest(const TNginxTarget& ATarget) {
  return "GET " + ATarget.FPath + " HTTP/1.1\r\nHost: " + ATarget.FHost + "\r\nConnection: close\r\n\r\n";
}

void NginxReference(benchmark::State& AState, std::size_t ABlock) {
  TNginxTarget LTarget;
  NginxTarget(LTarget);
  const std::string LRequest = NginxRequest(LTarget);
  std::vector<char> LBuffer(ABlock);
  std::int64_t LBody = 0;
  for (auto _ : AState) {
    int LSocket = bench::ConnectPlain(LTarget.FPort);
    if (LSocket < 0 || ::send(LSocket, LRequest.data(), LRequest.size(), MSG_NOSIGNAL) <= 0) {
      AState.SkipWithError("request failed");
      break;
    }
    // The head is found in the first receive (it is small); the rest is body.
    std::int64_t LTotal = 0;
    std::string LHead;
    while (true) {
      ssize_t LGot = ::recv(LSocket, LBuffer.data(), LBuffer.size(), 0);
      if (LGot <= 0) break;
      if (LHead.empty() || LHead.find("\r\n\r\n") == std::string::npos) {
        LHead.append(LBuffer.data(), static_cast<std::size_t>(LGot));
        std::size_t LEnd = LHead.find("\r\n\r\n");
        if (LEnd != std::string::npos) LTotal += static_cast<std::int64_t>(LHead.size() - LEnd - 4);
        continue;
      }
      LTotal += LGot;
    }
    ::close(LSocket);
    LBody = LTotal;
  }
  AState.SetBytesProcessed(AState.iterations() * LBody);
}

void NginxHandler(benchmark::State& AState) {
  TNginxTarget LTarget;
  NginxTarget(LTarget);
  std::int64_t LBody = 0;
  for (auto _ : AState) {
    TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
    LClient->SetHost(LTarget.FHost);
    LClient->SetPort(LTarget.FPort);
    LClient->Connect();
    TIdIOHandler* LHandler = LClient->GetIOHandler();
    LHandler->WriteBufferOpen();
    LHandler->WriteLn("GET " + LTarget.FPath + " HTTP/1.1");
    LHandler->WriteLn("Host: " + LTarget.FHost);
    LHandler->WriteLn("Connection: close");
    LHandler->WriteLn();
    LHandler->WriteBufferClose();
    std::int64_t LLength = -1;
    for (std::string LLine = LHandler->ReadLn(); !LLine.empty(); LLine = LHandler->ReadLn()) {
      if (LLine.rfind("Content-Length:", 0) == 0) LLength = std::atoll(LLine.c_str() + 15);
    }
    bench::TDiscardStream LSink;
    LHandler->ReadStream(&LSink, LLength, LLength < 0);
    LBody = LSink.GetSize();
    LClient->Disconnect();
  }
  AState.SetBytesProcessed(AState.iterations() * LBody);
}

void NginxCurl(benchmark::State& AState) {
  TNginxTarget LTarget;
  NginxTarget(LTarget);
  std::string LUrl = "http://" + LTarget.FHost + ":" + std::to_string(LTarget.FPort) + LTarget.FPath;
  for (auto _ : AState) {
    const char* LArgs[] = {"curl", "-s", "-o", "/dev/null", LUrl.c_str(), nullptr};
    pid_t LPid = 0;
    if (::posix_spawnp(&LPid, "curl", nullptr, nullptr, const_cast<char* const*>(LArgs), environ) != 0) {
      AState.SkipWithError("curl did not start");
      break;
    }
    int LStatus = 0;
    ::waitpid(LPid, &LStatus, 0);
    if (!WIFEXITED(LStatus) || WEXITSTATUS(LStatus) != 0) AState.SkipWithError("curl failed");
  }
}

// Registered while the program starts; the shared entry point runs them.
const bool GRegistered = [] {
  auto LAdd = [](const char* AName, auto AFunc) {
    benchmark::RegisterBenchmark(AName, AFunc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  };
  LAdd("ReadLn/Reference", ReadLnReference);
  LAdd("ReadLn/Default", [](benchmark::State& S) { ReadLnHandler(S, nullptr); });
  LAdd("ReadLn/ASCII", [](benchmark::State& S) { ReadLnHandler(S, &IdTextEncoding_ASCII); });
  LAdd("ReadLn/8Bit", [](benchmark::State& S) { ReadLnHandler(S, &IdTextEncoding_8Bit); });
  LAdd("ReadLn/UTF8", [](benchmark::State& S) { ReadLnHandler(S, &IdTextEncoding_UTF8); });
  LAdd("ReadStream/Reference256K", [](benchmark::State& S) { ReadStreamReference(S, 256 * 1024); });
  LAdd("ReadStream/Reference32K", [](benchmark::State& S) { ReadStreamReference(S, 32 * 1024); });
  LAdd("ReadStream/Handler", ReadStreamHandler);
  TNginxTarget LNginx;
  if (NginxTarget(LNginx)) {
    LAdd("ReadStreamNginx/Reference256K", [](benchmark::State& S) { NginxReference(S, 256 * 1024); });
    LAdd("ReadStreamNginx/Reference32K", [](benchmark::State& S) { NginxReference(S, 32 * 1024); });
    LAdd("ReadStreamNginx/Handler", NginxHandler);
    LAdd("ReadStreamNginx/Curl", NginxCurl);
  }
  return true;
}();

}  // namespace
