// A scripted proxy for tests, for what no real proxy does on demand: its
// reply and the first bytes of the tunnel in one send. A thread listens on
// 127.0.0.1, accepts one client, lets the test's function read the client's
// request (an HTTP CONNECT, a SOCKS exchange...) and say the reply, connects
// to the upstream port, and then relays both ways until either side ends.
//
// The reply goes out in one send together with Early:
// - with EarlyFromUpstream (the default), Early is what the upstream is
//   bound to send first, such as the "16 03 03" that opens every TLS 1.2 or
//   1.3 server's first record. The client thus gets the proxy's reply and
//   the start of the server's stream in a single receive, as from a proxy
//   that had both at hand; the relay checks that the upstream's stream does
//   start with Early and forwards only the rest, so the client sees every
//   byte of the server exactly once, in order.
// - without it, Early is surplus of the proxy's own, and the upstream's
//   bytes are relayed unchanged.
//
//   TTunnelProxy LProxy(LServer.Port(), TTunnelProxy::HttpConnect, {"\x16\x03\x03"});
//   ... LHTTP->GetProxyParams()->SetProxyPort(LProxy.Start()) ...
//   EXPECT_TRUE(LProxy.Wait()) << LProxy.Error();
//
// Every wait is bounded by StepTimeoutMs, and destruction wakes and joins
// the thread. POSIX only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

class TTunnelProxy {
 public:
  // Reads the client's request from AFd and returns the reply (throws to
  // fail the script).
  using TGreeting = std::function<std::string(int AFd)>;
  struct TOptions {
    std::string Early;
    bool EarlyFromUpstream = true;
    int StepTimeoutMs = 10000;
  };

  TTunnelProxy(std::uint16_t AUpstreamPort, TGreeting AGreeting, TOptions AOptions)
      : FUpstreamPort(AUpstreamPort), FGreeting(std::move(AGreeting)), FOptions(std::move(AOptions)) {}
  ~TTunnelProxy() {
    FStop = true;
    {
      std::lock_guard<std::mutex> LGuard(FLock);
      for (int LFd : {FListen, FClient, FUpstream})
        if (LFd >= 0) ::shutdown(LFd, SHUT_RDWR);
    }
    if (FThread.joinable()) FThread.join();
    for (int LFd : {FListen, FClient, FUpstream})
      if (LFd >= 0) ::close(LFd);
  }
  TTunnelProxy(const TTunnelProxy&) = delete;
  TTunnelProxy& operator=(const TTunnelProxy&) = delete;

  std::uint16_t Start() {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in LAddr = Loopback(0);
    socklen_t LLen = sizeof LAddr;
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
        ::listen(FListen, 4) != 0 || ::getsockname(FListen, reinterpret_cast<sockaddr*>(&LAddr), &LLen) != 0)
      throw std::runtime_error("tunnel proxy: listen failed");
    FThread = std::thread([this] { Run(); });
    return ntohs(LAddr.sin_port);
  }

  // Waits (at most AMilliseconds) for the relay to end; true when it ended
  // without a failure.
  bool Wait(int AMilliseconds = 20000) {
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    while (!FDone && std::chrono::steady_clock::now() < LDeadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!FDone) return false;
    if (FThread.joinable()) FThread.join();
    return Error().empty();
  }
  std::string Error() const {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FError;
  }
  // The client's request as the greeting read it.
  std::string Request() const {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FRequest;
  }

  // ---- Greetings
  // An HTTP proxy that grants any CONNECT.
  static std::string HttpConnect(int AFd) {
    ReadUntil(AFd, "\r\n\r\n");
    return "HTTP/1.1 200 Connection established\r\n\r\n";
  }
  // A SOCKS 5 proxy without authentication that grants the CONNECT (bound
  // to 127.0.0.1:1080).
  static std::string Socks5Connect(int AFd) {
    const std::string LGreeting = ReadExactly(AFd, 2);
    ReadExactly(AFd, static_cast<unsigned char>(LGreeting[1]));
    SendAll(AFd, std::string("\x05\x00", 2));
    const std::string LRequest = ReadExactly(AFd, 4);
    switch (LRequest[3]) {
      case 1:
        ReadExactly(AFd, 4 + 2);
        break;
      case 3:
        ReadExactly(AFd, static_cast<unsigned char>(ReadExactly(AFd, 1)[0]) + 2u);
        break;
      case 4:
        ReadExactly(AFd, 16 + 2);
        break;
      default:
        throw std::runtime_error("tunnel proxy: unknown SOCKS address type");
    }
    return std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);
  }

  // ---- For greetings; each throws on failure or after the step time-out.
  static std::string ReadExactly(int AFd, size_t ACount) {
    std::string LData;
    char LBuffer[512];
    while (LData.size() < ACount) {
      WaitReadable(AFd);
      const ssize_t N = ::recv(AFd, LBuffer, std::min(sizeof LBuffer, ACount - LData.size()), 0);
      if (N <= 0) throw std::runtime_error("tunnel proxy: the client went away during its request");
      LData.append(LBuffer, static_cast<size_t>(N));
    }
    Record(LData);
    return LData;
  }
  static std::string ReadUntil(int AFd, const std::string& ATerminator) {
    std::string LData;
    char LByte;
    while (LData.size() < ATerminator.size() ||
           LData.compare(LData.size() - ATerminator.size(), ATerminator.size(), ATerminator) != 0) {
      WaitReadable(AFd);
      if (::recv(AFd, &LByte, 1, 0) != 1)
        throw std::runtime_error("tunnel proxy: the client went away during its request");
      LData += LByte;
    }
    Record(LData);
    return LData;
  }
  static void SendAll(int AFd, const std::string& AData) {
    size_t LDone = 0;
    while (LDone < AData.size()) {
      const ssize_t N = ::send(AFd, AData.data() + LDone, AData.size() - LDone, MSG_NOSIGNAL);
      if (N <= 0) throw std::runtime_error("tunnel proxy: send failed");
      LDone += static_cast<size_t>(N);
    }
  }

 private:
  static sockaddr_in Loopback(std::uint16_t APort) {
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    LAddr.sin_port = htons(APort);
    return LAddr;
  }
  // The step time-out of the proxy whose thread runs the greeting.
  static TTunnelProxy*& Current() {
    static thread_local TTunnelProxy* LCurrent = nullptr;
    return LCurrent;
  }
  static void WaitReadable(int AFd) {
    pollfd LPoll{AFd, POLLIN, 0};
    const int LTimeout = Current() ? Current()->FOptions.StepTimeoutMs : 10000;
    if (::poll(&LPoll, 1, LTimeout) <= 0) throw std::runtime_error("tunnel proxy: the client sent nothing");
  }
  static void Record(const std::string& AData) {
    if (!Current()) return;
    std::lock_guard<std::mutex> LGuard(Current()->FLock);
    Current()->FRequest += AData;
  }

  void Fail(const std::string& AWhy) {
    std::lock_guard<std::mutex> LGuard(FLock);
    if (FError.empty()) FError = AWhy;
  }

  void Run() {
    Current() = this;
    try {
      pollfd LPoll{FListen, POLLIN, 0};
      if (::poll(&LPoll, 1, FOptions.StepTimeoutMs) <= 0 || FStop)
        throw std::runtime_error("tunnel proxy: no client came");
      {
        const int LClient = ::accept(FListen, nullptr, nullptr);
        std::lock_guard<std::mutex> LGuard(FLock);
        FClient = LClient;
      }
      if (FClient < 0) throw std::runtime_error("tunnel proxy: accept failed");
      const std::string LReply = FGreeting(FClient);
      {
        const int LUpstream = ::socket(AF_INET, SOCK_STREAM, 0);
        std::lock_guard<std::mutex> LGuard(FLock);
        FUpstream = LUpstream;
      }
      sockaddr_in LAddr = Loopback(FUpstreamPort);
      if (FUpstream < 0 || ::connect(FUpstream, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0)
        throw std::runtime_error("tunnel proxy: cannot reach the upstream");
      SendAll(FClient, LReply + FOptions.Early);
      Relay();
    } catch (const std::exception& E) {
      Fail(E.what());
    }
    FDone = true;
  }

  // Both ways until both have ended (or one fails), the upstream's first
  // bytes checked against Early when they were sent ahead.
  void Relay() {
    std::string LExpected = FOptions.EarlyFromUpstream ? FOptions.Early : std::string();
    bool LClientOpen = true, LUpstreamOpen = true;
    char LBuffer[16384];
    while ((LClientOpen || LUpstreamOpen) && !FStop) {
      pollfd LPolls[2] = {{LClientOpen ? FClient : -1, POLLIN, 0},
                          {LUpstreamOpen ? FUpstream : -1, POLLIN, 0}};
      const int LReady = ::poll(LPolls, 2, FOptions.StepTimeoutMs);
      if (LReady == 0) throw std::runtime_error("tunnel proxy: both sides went silent");
      if (LReady < 0) continue;
      if (LClientOpen && LPolls[0].revents) {
        const ssize_t N = ::recv(FClient, LBuffer, sizeof LBuffer, 0);
        if (N <= 0) {
          LClientOpen = false;
          ::shutdown(FUpstream, SHUT_WR);
        } else {
          SendAll(FUpstream, std::string(LBuffer, static_cast<size_t>(N)));
        }
      }
      if (LUpstreamOpen && LPolls[1].revents) {
        const ssize_t N = ::recv(FUpstream, LBuffer, sizeof LBuffer, 0);
        if (N <= 0) {
          if (!LExpected.empty()) throw std::runtime_error("tunnel proxy: the upstream ended before Early");
          LUpstreamOpen = false;
          ::shutdown(FClient, SHUT_WR);
          continue;
        }
        std::string LData(LBuffer, static_cast<size_t>(N));
        const size_t LAhead = std::min(LExpected.size(), LData.size());
        if (LData.compare(0, LAhead, LExpected, 0, LAhead) != 0)
          throw std::runtime_error("tunnel proxy: the upstream did not start with the bytes sent ahead");
        LExpected.erase(0, LAhead);
        LData.erase(0, LAhead);
        if (!LData.empty()) SendAll(FClient, LData);
      }
    }
  }

  std::uint16_t FUpstreamPort;
  TGreeting FGreeting;
  TOptions FOptions;
  int FListen = -1;
  int FClient = -1;
  int FUpstream = -1;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FDone{false};
  mutable std::mutex FLock;
  std::string FError;
  std::string FRequest;
};
