// Read throughput of the TCP client over loopback, against a plain recv()
// loop on the same kind of connection as the reference.
//
//   ReadStream: a 256 MiB body of known length into a stream that keeps
//               nothing, so memory must not grow with the body.
//   ReadLn:     1,000,000 short CR LF lines, with the default encodings and
//               once more without text conversion.
//   PlainRecv:  recv() into a 32 KiB buffer (the handler's receive size)
//               until the same 256 MiB have arrived.
//
// Each iteration makes a fresh connection to a server thread that sends the
// bytes in large blocks and closes. Peak RSS is reported as a counter so
// that a body-sized allocation shows.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IdGlobal.h"
#include "IdIOHandler.h"
#include "IdTCPClient.h"
#include "Streams.h"

namespace {

constexpr std::int64_t KBodySize = 256LL * 1024 * 1024;
constexpr int KLineCount = 1000000;
constexpr int KRecvBlock = 32768;

// A stream that counts what it is given and keeps none of it.
class TDiscardStream : public TStream {
 public:
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void*, std::int64_t ACount) override {
    FPosition += ACount;
    if (FPosition > FSize) FSize = FPosition;
    return ACount;
  }
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override {
    switch (AOrigin) {
      case soBeginning:
        FPosition = AOffset;
        break;
      case soCurrent:
        FPosition += AOffset;
        break;
      case soEnd:
        FPosition = FSize + AOffset;
        break;
    }
    return FPosition;
  }
  std::int64_t GetSize() override { return FSize; }
  void SetSize(std::int64_t ANewSize) override { FSize = ANewSize; }

 private:
  std::int64_t FPosition = 0;
  std::int64_t FSize = 0;
};

// A listener on 127.0.0.1 whose thread accepts one connection, sends the
// bytes, and closes.
class TSender {
 public:
  // AFeed is sent over and over until ATotal bytes have gone out.
  TSender(const std::string& AFeed, std::int64_t ATotal) : FFeed(AFeed), FTotal(ATotal) {
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
        ::listen(FListener, 1) != 0)
      throw std::runtime_error("listen failed");
    socklen_t LLen = sizeof LAddr;
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&LAddr), &LLen);
    FPort = ntohs(LAddr.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TSender() {
    FThread.join();
    ::close(FListener);
  }
  std::uint16_t Port() const { return FPort; }

 private:
  void Run() {
    int LConn = ::accept(FListener, nullptr, nullptr);
    if (LConn < 0) return;
    // The feed repeats until the total has gone out.
    std::int64_t LLeft = FTotal;
    std::size_t LOffset = 0;
    while (LLeft > 0) {
      std::size_t LChunk = static_cast<std::size_t>(
          std::min<std::int64_t>(LLeft, static_cast<std::int64_t>(FFeed.size() - LOffset)));
      ssize_t LSent = ::send(LConn, FFeed.data() + LOffset, LChunk, MSG_NOSIGNAL);
      if (LSent <= 0) break;
      LLeft -= LSent;
      LOffset = (LOffset + static_cast<std::size_t>(LSent)) % FFeed.size();
    }
    ::close(LConn);
  }

  std::string FFeed;
  std::int64_t FTotal;
  int FListener = -1;
  std::uint16_t FPort = 0;
  std::thread FThread;
};

const std::string& BodyFeed() {
  static const std::string LFeed = [] {
    std::string L(1 << 20, '\0');
    for (std::size_t i = 0; i < L.size(); ++i) L[i] = static_cast<char>('a' + i % 26);
    return L;
  }();
  return LFeed;
}

// 1,000,000 lines "line 0000000" CR LF: 14 bytes each.
const std::string& LinesFeed() {
  static const std::string LFeed = [] {
    std::string L;
    L.reserve(static_cast<std::size_t>(KLineCount) * 14);
    char LLine[32];
    for (int i = 0; i < KLineCount; ++i) {
      std::snprintf(LLine, sizeof LLine, "line %07d\r\n", i);
      L += LLine;
    }
    return L;
  }();
  return LFeed;
}

double PeakRssMiB() {
  rusage LUsage{};
  ::getrusage(RUSAGE_SELF, &LUsage);
  return static_cast<double>(LUsage.ru_maxrss) / 1024.0;
}

void BM_PlainRecv(benchmark::State& state) {
  std::vector<char> LBuffer(KRecvBlock);
  for (auto _ : state) {
    TSender LSender(BodyFeed(), KBodySize);
    int LSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    LAddr.sin_port = htons(LSender.Port());
    if (::connect(LSocket, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0) {
      state.SkipWithError("connect failed");
      ::close(LSocket);
      break;
    }
    std::int64_t LTotal = 0;
    while (LTotal < KBodySize) {
      ssize_t LGot = ::recv(LSocket, LBuffer.data(), LBuffer.size(), MSG_NOSIGNAL);
      if (LGot <= 0) break;
      LTotal += LGot;
    }
    ::close(LSocket);
    if (LTotal != KBodySize) state.SkipWithError("short body");
    benchmark::DoNotOptimize(LTotal);
  }
  state.SetBytesProcessed(state.iterations() * KBodySize);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_ReadStream(benchmark::State& state) {
  for (auto _ : state) {
    TSender LSender(BodyFeed(), KBodySize);
    TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
    LClient->SetHost("127.0.0.1");
    LClient->SetPort(LSender.Port());
    LClient->Connect();
    TDiscardStream LSink;
    LClient->GetIOHandler()->ReadStream(&LSink, KBodySize, false);
    if (LSink.GetSize() != KBodySize) state.SkipWithError("short body");
    LClient->Disconnect();
  }
  state.SetBytesProcessed(state.iterations() * KBodySize);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

// AText: ReadLn with the default encodings (ASCII bytes into the in-memory
// UTF-8 text through the converter), or with ASCII on both sides, which
// needs no conversion and so shows the cost of the buffering and the
// terminator search alone.
void ReadLines(benchmark::State& state, bool AConvert) {
  const IIdTextEncodingPtr LAscii = AConvert ? nullptr : IdTextEncoding_ASCII();
  for (auto _ : state) {
    TSender LSender(LinesFeed(), static_cast<std::int64_t>(LinesFeed().size()));
    TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
    LClient->SetHost("127.0.0.1");
    LClient->SetPort(LSender.Port());
    LClient->Connect();
    TIdIOHandler* LHandler = LClient->GetIOHandler();
    std::size_t LChars = 0;
    for (int i = 0; i < KLineCount; ++i) LChars += LHandler->ReadLn(LAscii, LAscii).size();
    if (LChars != static_cast<std::size_t>(KLineCount) * 12) state.SkipWithError("lines lost");
    LClient->Disconnect();
  }
  state.SetItemsProcessed(state.iterations() * KLineCount);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(LinesFeed().size()));
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_ReadLn(benchmark::State& state) {
  ReadLines(state, true);
}
void BM_ReadLnNoConversion(benchmark::State& state) {
  ReadLines(state, false);
}

}  // namespace

BENCHMARK(BM_PlainRecv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadLn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadLnNoConversion)->Unit(benchmark::kMillisecond)->UseRealTime();
