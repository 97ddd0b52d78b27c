// The cost of a ConnectTimeout: connect and close with TIdTCPClient to a
// listening loopback port, once without a time-out (a blocking connect) and
// once with ConnectTimeout 5000 (a non-blocking connect and a wait for the
// socket to become writable). The wait must end when the connect does, so
// the two should cost about the same.
//
//   Connect/Reference     ConnectTimeout 0: a plain connect, then Disconnect.
//   Connect/Timeout5000   ConnectTimeout 5000, then Disconnect.
//
// Each repetition is one iteration of 200 connections; each leaves a socket
// in TIME_WAIT for a minute, so keep the repetitions few:
//
//   bench/ratios.py build/bench/connect_timeout_bench --benchmark_repetitions=9
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "BenchSupport.h"
#include "IdTCPClient.h"

namespace {

constexpr int KConnections = 200;

// Accepts connections until stopped and closes each at once.
class TAcceptServer {
 public:
  TAcceptServer() {
    FListener = bench::ListenOnLoopback(FPort, 128);
    FThread = std::thread([this] { Run(); });
  }
  ~TAcceptServer() {
    FStop = true;
    // Wakes the accept.
    ::shutdown(FListener, SHUT_RDWR);
    FThread.join();
    ::close(FListener);
  }
  std::uint16_t Port() const { return FPort; }

 private:
  void Run() {
    while (!FStop) {
      const int LConn = ::accept(FListener, nullptr, nullptr);
      if (LConn >= 0) ::close(LConn);
    }
  }

  int FListener = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

void Connects(benchmark::State& AState, int AConnectTimeout) {
  TAcceptServer LServer;
  TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
  LClient->SetHost("127.0.0.1");
  LClient->SetPort(LServer.Port());
  LClient->SetConnectTimeout(AConnectTimeout);
  for (auto _ : AState) {
    for (int i = 0; i < KConnections; ++i) {
      LClient->Connect();
      LClient->Disconnect();
    }
  }
  AState.SetItemsProcessed(AState.iterations() * KConnections);
}

// Registered while the program starts; the shared entry point runs them.
const bool GRegistered = [] {
  auto LAdd = [](const char* AName, int ATimeout) {
    benchmark::RegisterBenchmark(AName, [ATimeout](benchmark::State& S) { Connects(S, ATimeout); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  };
  LAdd("Connect/Reference", 0);
  LAdd("Connect/Timeout5000", 5000);
  return true;
}();

}  // namespace
