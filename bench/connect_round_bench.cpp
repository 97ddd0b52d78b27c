// Short connections over loopback: 1,000 rounds of connect, a two-line
// request, a one-line answer and close, with TIdTCPClient and with plain
// sockets as the reference, against one server thread that answers each
// connection and closes it.
//
//   Rounds/Reference       socket(), connect(), one send() of both lines,
//                          recv() until the answer's LF, close().
//   Rounds/TIdTCPClient    one client: Connect, both lines through the write
//                          buffer (one send, as the HTTP client sends its
//                          head), ReadLn, Disconnect.
//   Rounds/TIdTCPClientNew the same with a new client per round, as the
//                          program's commands make theirs.
//
// Each repetition is one iteration of 1,000 rounds. Every round leaves a
// connection in TIME_WAIT for a minute, and a loopback port range of about
// 28,000 ports that is mostly taken slows connects down (binding to an
// explicit port 0 more than an implicit bind), so run few repetitions, on a
// machine without thousands of TIME_WAIT sockets (ss -s):
//
//   bench/ratios.py build/bench/connect_round_bench --benchmark_repetitions=5
//
// strace -c -o FILE on one benchmark (--benchmark_filter=Rounds/TIdTCPClient/)
// counts the client's system calls per round: the server runs on another
// thread, which strace follows only with -f.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "IdIOHandler.h"
#include "IdTCPClient.h"

namespace {

constexpr int KRounds = 1000;
const char KLine1[] = "REQUEST /status 1";
const char KLine2[] = "END";
const char KAnswer[] = "200 OK answer\r\n";

// Accepts connections until stopped; reads each request's two lines,
// answers and closes.
class TAnswerServer {
 public:
  TAnswerServer() {
    FListener = bench::ListenOnLoopback(FPort, 128);
    FThread = std::thread([this] { Run(); });
  }
  ~TAnswerServer() {
    FStop = true;
    // Wakes the accept.
    ::shutdown(FListener, SHUT_RDWR);
    FThread.join();
    ::close(FListener);
  }
  std::uint16_t Port() const { return FPort; }

 private:
  void Run() {
    char LBuffer[512];
    while (!FStop) {
      int LConn = ::accept(FListener, nullptr, nullptr);
      if (LConn < 0) {
        if (FStop) return;
        continue;
      }
      int LLineFeeds = 0;
      while (LLineFeeds < 2) {
        ssize_t LGot = ::recv(LConn, LBuffer, sizeof LBuffer, 0);
        if (LGot <= 0) break;
        for (ssize_t i = 0; i < LGot; ++i) LLineFeeds += LBuffer[i] == '\n';
      }
      ::send(LConn, KAnswer, sizeof KAnswer - 1, MSG_NOSIGNAL);
      ::close(LConn);
    }
  }

  int FListener = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

void RoundsReference(benchmark::State& AState) {
  TAnswerServer LServer;
  const std::string LRequest = std::string(KLine1) + "\r\n" + KLine2 + "\r\n";
  char LBuffer[512];
  for (auto _ : AState) {
    for (int i = 0; i < KRounds; ++i) {
      int LSocket = bench::ConnectPlain(LServer.Port());
      if (LSocket < 0) {
        AState.SkipWithError("connect failed");
        return;
      }
      ::send(LSocket, LRequest.data(), LRequest.size(), MSG_NOSIGNAL);
      std::string LAnswer;
      while (LAnswer.find('\n') == std::string::npos) {
        ssize_t LGot = ::recv(LSocket, LBuffer, sizeof LBuffer, 0);
        if (LGot <= 0) break;
        LAnswer.append(LBuffer, static_cast<std::size_t>(LGot));
      }
      ::close(LSocket);
      if (LAnswer != KAnswer) AState.SkipWithError("wrong answer");
    }
  }
  AState.SetItemsProcessed(AState.iterations() * KRounds);
}

void OneRound(benchmark::State& AState, TIdTCPClient* AClient) {
  AClient->Connect();
  TIdIOHandler* LHandler = AClient->GetIOHandler();
  LHandler->WriteBufferOpen();
  LHandler->WriteLn(KLine1);
  LHandler->WriteLn(KLine2);
  LHandler->WriteBufferClose();
  if (LHandler->ReadLn() + "\r\n" != KAnswer) AState.SkipWithError("wrong answer");
  AClient->Disconnect();
}

void RoundsClient(benchmark::State& AState, bool ANewClient) {
  TAnswerServer LServer;
  TOwnedPtr<TIdTCPClient> LClient;
  for (auto _ : AState) {
    for (int i = 0; i < KRounds; ++i) {
      if (ANewClient || !LClient) {
        LClient.reset(TComponent::Create<TIdTCPClient>());
        LClient->SetHost("127.0.0.1");
        LClient->SetPort(LServer.Port());
      }
      OneRound(AState, LClient.get());
    }
  }
  AState.SetItemsProcessed(AState.iterations() * KRounds);
}

// Registered while the program starts; the shared entry point runs them.
const bool GRegistered = [] {
  auto LAdd = [](const char* AName, auto AFunc) {
    benchmark::RegisterBenchmark(AName, AFunc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  };
  LAdd("Rounds/Reference", RoundsReference);
  LAdd("Rounds/TIdTCPClient", [](benchmark::State& S) { RoundsClient(S, false); });
  LAdd("Rounds/TIdTCPClientNew", [](benchmark::State& S) { RoundsClient(S, true); });
  return true;
}();

}  // namespace
